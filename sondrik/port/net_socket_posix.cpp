// POSIX sockets for the network port backend: a non-blocking TCP socket, poll() for the
// waits and an eventfd as the wake event.
#include "port/net_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sondrik {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

SocketError ErrnoError(int code)
{
    return SocketError{static_cast<uint32_t>(code), std::strerror(code)};
}

void SetOption(int fd, int level, int name, int value)
{
    (void)setsockopt(fd, level, name, &value, sizeof value); // best effort
}

} // namespace

NetSocket::NetSocket() = default;

NetSocket::~NetSocket()
{
    Close();
    if (wake_ >= 0)
        ::close(wake_);
}

uint32_t NetSocket::TimeoutCode() { return ETIMEDOUT; }
uint32_t NetSocket::CancelledCode() { return ECANCELED; }
uint32_t NetSocket::BrokenCode() { return EPIPE; }
uint32_t NetSocket::InvalidArgumentCode() { return EINVAL; }

bool NetSocket::EnsureWake()
{
    if (wake_.load() >= 0)
        return true;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return false;
    int none = -1;
    if (!wake_.compare_exchange_strong(none, fd)) {
        ::close(fd); // another thread made it first
        return true;
    }
    // A signal given before the event existed (a close or stop before the first connection)
    // is not lost: it is raised, and the new event starts signalled.
    if (leave_.Raised()) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    return true;
}

void NetSocket::Signal()
{
    leave_.Raise();
    // The event is made by the first connection or wait, not here: a socket never used (the
    // network side of a serial channel, a CP link of a channel without one) costs no
    // descriptor. Made after the raise above, it starts signalled (EnsureWake).
    const int fd = wake_.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

void NetSocket::ClearSignal()
{
    leave_.Clear();
    uint64_t drain = 0;
    while (wake_ >= 0 && ::read(wake_, &drain, sizeof drain) > 0) {
    }
}

namespace {

struct Resolution {
    addrinfo *list = nullptr;
    int rc = 0;
    int sysErr = 0;
    ~Resolution()
    {
        if (list)
            freeaddrinfo(list);
    }
};

} // namespace

bool NetSocket::Connect(const std::string &host, uint16_t port, uint32_t timeoutMs, SocketError &err,
                        const char *&stage)
{
    stage = "connect";
    if (!EnsureWake()) {
        err = ErrnoError(errno);
        return false;
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string service = std::to_string(port);
    auto res = std::make_shared<Resolution>();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    res->rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res->list);
    if (res->rc == EAI_NONAME) { // a name: ask the resolver, on a thread the wake event can leave
        hints.ai_flags = AI_NUMERICSERV;
        res->rc = 0;
        const LeaveSignal::Outcome o = leave_.Run(
            [res, host, service, hints] {
                res->rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res->list);
                res->sysErr = errno;
            },
            timeoutMs);
        if (o != LeaveSignal::Outcome::Done) {
            stage = "resolve";
            err = o == LeaveSignal::Outcome::Left      ? SocketError{ECANCELED, "the port was closed meanwhile"}
                  : o == LeaveSignal::Outcome::Timeout ? SocketError{ETIMEDOUT, "no answer from the name resolver within " +
                                                                                    std::to_string(timeoutMs / 1000) + " s"}
                                                       : ErrnoError(EAGAIN);
            return false;
        }
    }
    if (res->rc != 0) {
        stage = "resolve";
        err = res->rc == EAI_SYSTEM ? ErrnoError(res->sysErr) : SocketError{ENOENT, gai_strerror(res->rc)};
        return false;
    }
    addrinfo *const list = res->list;
    int fd = -1;
    err = ErrnoError(ECONNREFUSED);
    for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            err = ErrnoError(errno);
            continue;
        }
        int r = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            for (;;) {
                pollfd p[2] = {{wake_, POLLIN, 0}, {s, POLLOUT, 0}};
                const int left = MsLeft(end);
                const int pr = ::poll(p, 2, left);
                if (pr < 0 && errno == EINTR)
                    continue;
                if (pr < 0) {
                    err = ErrnoError(errno);
                } else if (p[0].revents & POLLIN) {
                    err = SocketError{ECANCELED, "the port was closed meanwhile"};
                } else if (pr == 0) {
                    err = SocketError{ETIMEDOUT, "no answer within " + std::to_string(timeoutMs / 1000.0).substr(0, 3) + " s"};
                } else {
                    int soError = 0;
                    socklen_t len = sizeof soError;
                    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
                        soError = errno;
                    r = soError == 0 ? 0 : -1;
                    if (soError)
                        err = ErrnoError(soError);
                }
                break;
            }
        } else if (r != 0) {
            err = ErrnoError(errno);
        }
        if (r == 0)
            fd = s;
        else
            ::close(s);
        if (err.code == ETIMEDOUT || err.code == ECANCELED)
            break; // the time is used up (or the port closed): no next address
    }
    if (fd < 0)
        return false;
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // A server that vanished without a word is noticed within about half a minute.
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 10);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
    err = SocketError{};
    handle_.store(fd, std::memory_order_release);
    return true;
}

void NetSocket::Close()
{
    const int fd = handle_.exchange(kNone);
    if (fd < 0)
        return;
    // Unread input would make the close a reset, which can throw away what was sent last
    // (the final DLE of a job): read it away, then end our side in order.
    uint8_t sink[512];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    (void)::shutdown(fd, SHUT_WR);
    ::close(fd);
}

NetSocket::Got NetSocket::Receive(uint8_t *buf, size_t size, size_t &n, SocketError &err)
{
    n = 0;
    const int fd = handle_.load();
    for (;;) {
        const ssize_t r = ::recv(fd, buf, size, MSG_DONTWAIT);
        if (r > 0) {
            n = static_cast<size_t>(r);
            // Linux falls back into delayed acknowledgements by itself: asked anew each time.
            SetOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
            return Got::Data;
        }
        if (r == 0) {
            err = SocketError{EPIPE, "connection closed by the server"};
            return Got::Ended;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Got::Nothing;
        err = ErrnoError(errno);
        return Got::Ended;
    }
}

uint32_t NetSocket::Pending() const
{
    int n = 0;
    const int fd = handle_.load();
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<uint32_t>(n);
}

bool NetSocket::Send(const uint8_t *data, size_t n, uint32_t timeoutMs, SocketError &err, bool &timedOut)
{
    timedOut = false;
    const int fd = handle_.load();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = ErrnoError(errno);
            return false;
        }
        // The socket buffer is full: wait for room, bounded.
        const int left = MsLeft(end);
        pollfd p{fd, POLLOUT, 0};
        const int pr = left > 0 ? ::poll(&p, 1, left) : 0;
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0) {
            err = ErrnoError(errno);
            return false;
        }
        if (pr == 0) {
            timedOut = true;
            err = ErrnoError(ETIMEDOUT);
            return false;
        }
    }
    return true;
}

NetSocket::Wake NetSocket::Await(uint32_t timeoutMs, bool watchInput, SocketError &err)
{
    if (!EnsureWake()) {
        err = ErrnoError(errno);
        return Wake::Failed;
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p[2] = {{wake_, POLLIN, 0}, {watchInput ? handle_.load() : -1, POLLIN, 0}};
        const int pr = ::poll(p, 2, MsLeft(end));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0) {
            err = ErrnoError(errno);
            return Wake::Failed;
        }
        if (p[0].revents & POLLIN)
            return Wake::Woken;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
            return Wake::Input; // also an end of the connection, which the next Receive reports
        if (pr == 0 || MsLeft(end) == 0)
            return Wake::Timeout;
    }
}

bool NetSocket::Sleep(uint64_t us)
{
    if (!EnsureWake())
        return false;
    const auto end = Clock::now() + std::chrono::microseconds(us);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()).count();
        if (left <= 0)
            return true;
        const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd p{wake_, POLLIN, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0)
            return false;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

} // namespace sondrik
