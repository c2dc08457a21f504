#include "s5sim/tcp_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace s5sim {

namespace {

// Writes all of `n` bytes to a non-blocking descriptor, waiting for room (or the wake-up).
bool WriteAll(int fd, int wakeFd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd q[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(q, 2, -1) < 0 && errno != EINTR)
            return false;
        if (q[1].revents & POLLIN)
            return false;
    }
    return true;
}

} // namespace

bool ParseListenAddress(const std::string &text, std::string &host, uint16_t &port)
{
    if (text.rfind("tcp:", 0) != 0)
        return false;
    std::string rest = text.substr(4);
    host = "127.0.0.1";
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long p = std::strtoul(rest.c_str(), nullptr, 10);
    if (p > 65535 || host.empty())
        return false;
    port = static_cast<uint16_t>(p);
    return true;
}

TcpListener::~TcpListener()
{
    stop();
}

bool TcpListener::start(const std::string &host, uint16_t port, const std::string &ptyPath)
{
    stop();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 4) != 0) {
        const int e = errno;
        freeaddrinfo(list);
        if (fd >= 0)
            ::close(fd);
        errno = e;
        return false;
    }
    freeaddrinfo(list);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    lineFd_ = ::open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (lineFd_ < 0 || wakeFd_ < 0) {
        const int e = errno;
        ::close(fd);
        stop();
        errno = e;
        return false;
    }
    listenFd_ = fd;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void TcpListener::stop()
{
    if (thread_.joinable()) {
        stopping_ = true;
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    for (int *fd : {&listenFd_, &lineFd_, &wakeFd_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void TcpListener::run()
{
    while (!stopping_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int on = 1;
        (void)setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        relay(client);
        ::close(client);
    }
}

// Relays until the client leaves or the listener stops. A client that connects meanwhile is
// turned away at once, as by a device server in exclusive mode: left waiting in the backlog,
// what it sent would reach the line long after it gave up.
void TcpListener::relay(int client)
{
    uint8_t buf[4096];
    for (;;) {
        pollfd p[4] = {{client, POLLIN, 0}, {lineFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(p, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[2].revents & POLLIN)
            return;

        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0 && !WriteAll(lineFd_, wakeFd_, buf, static_cast<size_t>(n)))
                return;
        }
        if (p[1].revents & POLLIN) {
            const ssize_t n = ::read(lineFd_, buf, sizeof buf);
            if (n > 0 && !WriteAll(client, wakeFd_, buf, static_cast<size_t>(n)))
                return;
        }
        // Someone else connects: first what the client sent up to now, so that a client that
        // left and connects again at once is let go and its new connection served.
        if (p[3].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    return;
                if (n < 0)
                    break;
                if (!WriteAll(lineFd_, wakeFd_, buf, static_cast<size_t>(n)))
                    return;
            }
            const int other = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (other >= 0)
                ::close(other);
        }
    }
}

} // namespace s5sim
