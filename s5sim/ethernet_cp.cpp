// The simulator's Ethernet CP: the passive side of FETCH/WRITE on TCP, or on ISO-on-TCP
// (RFC 1006), on the same memory as the serial side. Written from the protocol, sharing
// nothing with the library:
//   request  'S' '5' 10 | 01 03 op | 03 08 org block start(2) length(2) | FF 02 [data]
//            op 05 FETCH, 03 WRITE; length in words for DB, DX, timers and counters, in
//            bytes for flags, inputs, outputs and periphery
//   answer   'S' '5' 10 | 01 03 op+1 | 0F 03 error | FF 07 + 5 free bytes [FETCH data]
//   errors   00 none, 01 area cannot be read or written, 02 block does not exist,
//            03 block too short
// Every connection is served on a thread of its own, one request at a time, as a CP does.
#include "s5sim/simulator_impl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>

namespace s5sim {

using namespace detail;

namespace {

constexpr uint8_t kFetch = 0x05, kWrite = 0x03;
constexpr uint8_t kErrArea = 0x01, kErrNoBlock = 0x02, kErrTooShort = 0x03;

int Listen(const std::string &host, uint16_t port, uint16_t &bound)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || ::listen(fd, 8) != 0) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        freeaddrinfo(list);
        errno = e;
        return -1;
    }
    freeaddrinfo(list);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
                                           : reinterpret_cast<sockaddr_in &>(ss).sin_port);
    return fd;
}

} // namespace

struct CpServer {
    Simulator::Impl &sim;
    CpOptions opt;
    int fetchFd = -1, writeFd = -1;
    uint16_t fetchPort = 0, writePort = 0;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> accepted{0};
    std::thread acceptor;
    std::mutex threadsLock;
    struct Served {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Served> connections; // finished ones are joined at the next accept

    CpServer(Simulator::Impl &s, CpOptions o) : sim(s), opt(std::move(o)) {}

    bool start();
    void stop();
    void acceptLoop();
    void serve(int fd, uint16_t port);

    // ---- bytes on one connection (ISO: inside DT TPDUs) ----
    struct Conn {
        int fd;
        bool iso;
        std::vector<uint8_t> in; // user data received, not taken
    };
    // Waits up to `ms` (-1: no limit) for input or the stop; false on the end of either.
    bool waitInput(int fd, int ms)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(p, 2, ms);
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 && !(p[1].revents & POLLIN) && !stopping;
        }
    }
    // Raw bytes from the socket, exactly n.
    bool readRaw(int fd, uint8_t *p, size_t n)
    {
        while (n > 0) {
            if (!waitInput(fd, -1))
                return false;
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool sendRaw(int fd, const std::vector<uint8_t> &b)
    {
        size_t at = 0;
        while (at < b.size()) {
            const ssize_t w = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            at += static_cast<size_t>(w);
        }
        return true;
    }
    // A whole TPKT's contents (the TPDU).
    bool readTpdu(int fd, std::vector<uint8_t> &tpdu)
    {
        uint8_t h[4];
        if (!readRaw(fd, h, 4) || h[0] != 3 || h[1] != 0)
            return false;
        const size_t len = (size_t{h[2]} << 8) | h[3];
        if (len < 7)
            return false;
        tpdu.assign(len - 4, 0);
        return readRaw(fd, tpdu.data(), tpdu.size());
    }
    // User data, exactly n bytes.
    bool read(Conn &c, uint8_t *p, size_t n)
    {
        if (!c.iso)
            return readRaw(c.fd, p, n);
        while (c.in.size() < n) {
            std::vector<uint8_t> t;
            if (!readTpdu(c.fd, t))
                return false;
            if (t.size() < 3 || (t[1] & 0xF0) != 0xF0)
                return false; // anything but data ends the connection
            c.in.insert(c.in.end(), t.begin() + 1 + t[0], t.end());
        }
        std::copy(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(n), p);
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    }
    std::vector<uint8_t> frame(const Conn &c, const std::vector<uint8_t> &data)
    {
        if (!c.iso)
            return data;
        std::vector<uint8_t> out;
        constexpr size_t kRoom = 1024 - 3;
        size_t at = 0;
        do {
            const size_t n = std::min(kRoom, data.size() - at);
            const size_t len = n + 7;
            const bool last = at + n == data.size();
            const uint8_t head[] = {3, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 2, 0xF0,
                                    static_cast<uint8_t>(last ? 0x80 : 0x00)};
            out.insert(out.end(), head, head + 7);
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        } while (at < data.size());
        return out;
    }
    bool isoAccept(Conn &c);
    bool pause(uint32_t ms) { return ms == 0 || !waitInput(wakeFd, static_cast<int>(ms)); }
    bool takeFault(CpFault &f, bool connection)
    {
        std::lock_guard lk(sim.mu);
        if (sim.cpFaults.empty())
            return false;
        const CpFaultKind k = sim.cpFaults.front().kind;
        const bool forConnection = k == CpFaultKind::RefuseConnection || k == CpFaultKind::RefuseIso;
        if (forConnection != connection)
            return false;
        f = sim.cpFaults.front();
        sim.cpFaults.pop_front();
        return true;
    }
    // Carries out a request on the memory: error number, and a FETCH's data.
    uint8_t execute(uint8_t op, uint8_t org, uint8_t block, uint16_t start, uint16_t length,
                    const std::vector<uint8_t> &data, std::vector<uint8_t> &out);
};

uint8_t CpServer::execute(uint8_t op, uint8_t org, uint8_t block, uint16_t start, uint16_t length,
                          const std::vector<uint8_t> &data, std::vector<uint8_t> &out)
{
    std::lock_guard lk(sim.mu);
    Memory &m = sim.mem;
    const bool write = op == kWrite;
    const size_t end = size_t{start} + length;
    if (org == 0x01 || org == 0x0A || org == 0x06 || org == 0x07) { // word areas
        uint16_t *w = nullptr;
        size_t size = 0;
        if (org == 0x01 || org == 0x0A) {
            const bool dx = org == 0x0A;
            if (!(dx ? m.dxExists : m.dbExists)[block])
                return kErrNoBlock;
            w = (dx ? m.dx : m.db)[block].data();
            size = kBlockWords;
        } else {
            w = (org == 0x06 ? m.z : m.t).data();
            size = kAreaSize;
        }
        if (end > size)
            return kErrTooShort;
        for (size_t i = 0; i < length; ++i) {
            if (write)
                w[start + i] = static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
            else {
                out.push_back(static_cast<uint8_t>(w[start + i] >> 8));
                out.push_back(static_cast<uint8_t>(w[start + i]));
            }
        }
        return 0;
    }
    uint8_t *b = nullptr;
    switch (org) {
    case 0x02: b = m.m.data(); break;
    case 0x03: b = m.e.data(); break;
    case 0x04: b = m.a.data(); break;
    case 0x05: b = write ? m.pa.data() : m.pe.data(); break; // periphery: inputs read, outputs written
    default: return kErrArea;
    }
    if (end > static_cast<size_t>(kAreaSize))
        return kErrTooShort;
    for (size_t i = 0; i < length; ++i) {
        if (write)
            b[start + i] = data[i];
        else
            out.push_back(b[start + i]);
    }
    return 0;
}

bool CpServer::isoAccept(Conn &c)
{
    std::vector<uint8_t> t;
    if (!readTpdu(c.fd, t) || t.size() < 7 || t[1] != 0xE0)
        return false;
    // The parameters after the fixed part: the called TSAP must be ours when we have one.
    std::vector<uint8_t> calling, called;
    uint8_t size = 0x0A;
    const size_t headerEnd = std::min<size_t>(t.size(), size_t{t[0]} + 1);
    for (size_t at = 7; at + 2 <= headerEnd;) {
        const uint8_t code = t[at];
        const size_t len = t[at + 1];
        if (at + 2 + len > headerEnd)
            return false;
        std::vector<uint8_t> v(t.begin() + static_cast<std::ptrdiff_t>(at + 2),
                               t.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
        if (code == 0xC1)
            calling = v;
        else if (code == 0xC2)
            called = v;
        else if (code == 0xC0 && len == 1)
            size = std::min<uint8_t>(v[0], 0x0A);
        at += 2 + len;
    }
    CpFault f;
    const bool refuse = takeFault(f, true) || (!opt.ownTsap.empty() && called != opt.ownTsap);
    const uint8_t ref[2] = {t[4], t[5]};
    if (refuse) {
        const std::vector<uint8_t> dr = {3, 0, 0, 11, 6, 0x80, ref[0], ref[1], 0x00, 0x01, 0x00};
        sendRaw(c.fd, dr);
        return false;
    }
    std::vector<uint8_t> cc = {0, 0xD0, ref[0], ref[1], 0x00, 0x01, 0x00, 0xC0, 1, size};
    cc.push_back(0xC1);
    cc.push_back(static_cast<uint8_t>(calling.size()));
    cc.insert(cc.end(), calling.begin(), calling.end());
    cc.push_back(0xC2);
    cc.push_back(static_cast<uint8_t>(called.size()));
    cc.insert(cc.end(), called.begin(), called.end());
    cc[0] = static_cast<uint8_t>(cc.size() - 1);
    std::vector<uint8_t> tpkt = {3, 0, static_cast<uint8_t>((cc.size() + 4) >> 8), static_cast<uint8_t>(cc.size() + 4)};
    tpkt.insert(tpkt.end(), cc.begin(), cc.end());
    return sendRaw(c.fd, tpkt);
}

void CpServer::serve(int fd, uint16_t port)
{
    Conn c{fd, opt.iso, {}};
    CpFault refusal;
    if (takeFault(refusal, true) && refusal.kind == CpFaultKind::RefuseConnection) {
        ::close(fd);
        return;
    }
    if (c.iso && !isoAccept(c)) {
        ::close(fd);
        return;
    }
    for (;;) {
        uint8_t h[16];
        if (!read(c, h, sizeof h))
            break;
        if (h[0] != 'S' || h[1] != '5' || h[2] != 0x10 || h[3] != 0x01 || h[4] != 0x03 || h[6] != 0x03 ||
            h[7] != 0x08 || h[14] != 0xFF || h[15] != 0x02 || (h[5] != kFetch && h[5] != kWrite))
            break; // not a request: a CP drops such a connection
        CpLoggedJob job;
        job.op = h[5];
        job.org = h[8];
        job.block = h[9];
        job.start = static_cast<uint16_t>((h[10] << 8) | h[11]);
        job.length = static_cast<uint16_t>((h[12] << 8) | h[13]);
        job.port = port;
        const bool words = job.org == 0x01 || job.org == 0x0A || job.org == 0x06 || job.org == 0x07 ||
                           job.org == 0x08 || job.org == 0x09 || job.org == 0x10;
        const size_t bytes = words ? 2u * job.length : job.length;
        std::vector<uint8_t> data(job.op == kWrite ? bytes : 0);
        if (!data.empty() && !read(c, data.data(), data.size()))
            break;
        CpFault f;
        const bool faulted = takeFault(f, false);
        if (!pause(opt.reactionDelayMs) || (faulted && f.kind == CpFaultKind::Late && !pause(f.delayMs)))
            break;
        std::vector<uint8_t> out;
        uint8_t error = faulted && f.kind == CpFaultKind::ErrorNumber ? f.errorNumber
                                                                        : execute(job.op, job.org, job.block, job.start,
                                                                                  job.length, data, out);
        if (error)
            out.clear();
        job.error = error;
        std::vector<uint8_t> answer = {'S', '5', 0x10, 0x01, 0x03, static_cast<uint8_t>(job.op + 1), 0x0F, 0x03, error,
                                       0xFF, 0x07, 0, 0, 0, 0, 0};
        answer.insert(answer.end(), out.begin(), out.end());
        if (faulted && f.kind == CpFaultKind::Garbage)
            answer = f.bytes;
        const bool silent = faulted && f.kind == CpFaultKind::Silent;
        const bool drop = faulted && f.kind == CpFaultKind::DropMidAnswer;
        if (drop)
            answer.resize(std::min<size_t>(answer.size(), f.count ? f.count : 8));
        job.answered = !silent && !drop;
        {
            std::lock_guard lk(sim.mu);
            sim.cpLog.push_back(job);
        }
        sim.jobsChanged.notify_all();
        if (silent) {
            // Never answers: waits until the requester gives the connection up.
            uint8_t sink[512];
            while (waitInput(fd, -1) && ::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            break;
        }
        if (!sendRaw(fd, frame(c, answer)) || drop)
            break;
    }
    ::close(fd);
}

void CpServer::acceptLoop()
{
    for (;;) {
        pollfd p[3] = {{wakeFd, POLLIN, 0}, {fetchFd, POLLIN, 0}, {writeFd, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR)
            return;
        if (stopping || (p[0].revents & POLLIN))
            return;
        for (int k = 1; k <= 2; ++k) {
            if (!(p[k].revents & POLLIN))
                continue;
            const int fd = ::accept4(p[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++accepted;
            const uint16_t port = k == 1 ? fetchPort : writePort;
            std::lock_guard lk(threadsLock);
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->done) {
                    it->thread.join();
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            Served &s = connections.emplace_back();
            s.thread = std::thread([this, fd, port, &s] {
                serve(fd, port);
                s.done = true;
            });
        }
    }
}

bool CpServer::start()
{
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0)
        return false;
    fetchFd = Listen(opt.host, opt.port, fetchPort);
    if (fetchFd < 0)
        return false;
    writePort = fetchPort;
    if (opt.writeOwnPort && !opt.iso) {
        writeFd = Listen(opt.host, opt.writePort, writePort);
        if (writeFd < 0)
            return false;
    }
    acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void CpServer::stop()
{
    stopping = true;
    uint64_t one = 1;
    if (wakeFd >= 0)
        (void)!::write(wakeFd, &one, sizeof one);
    if (acceptor.joinable())
        acceptor.join();
    std::list<Served> all;
    {
        std::lock_guard lk(threadsLock);
        all.swap(connections);
    }
    for (auto &c : all)
        c.thread.join();
    for (int *fd : {&fetchFd, &writeFd, &wakeFd})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

bool Simulator::startCp(const CpOptions &o)
{
    stopCp();
    auto s = std::make_shared<CpServer>(*d, o);
    if (!s->start()) {
        const int e = errno;
        s->stop();
        errno = e;
        return false;
    }
    d->cp = s;
    return true;
}

void Simulator::stopCp()
{
    if (d->cp) {
        d->cp->stop();
        d->cp.reset();
    }
}

uint16_t Simulator::cpPort() const
{
    return d->cp ? d->cp->fetchPort : 0;
}

uint16_t Simulator::cpWritePort() const
{
    return d->cp ? d->cp->writePort : 0;
}

size_t Simulator::cpConnections() const
{
    return d->cp ? d->cp->accepted.load() : 0;
}

void Simulator::injectCpFault(CpFault f)
{
    std::lock_guard lk(d->mu);
    d->cpFaults.push_back(std::move(f));
}

std::vector<CpLoggedJob> Simulator::cpJobs() const
{
    std::lock_guard lk(d->mu);
    return d->cpLog;
}

void Simulator::clearCpJobs()
{
    std::lock_guard lk(d->mu);
    d->cpLog.clear();
}

uint16_t Simulator::dxWord(int dx, int index) const
{
    std::lock_guard lk(d->mu);
    if (!Memory::Valid(dx) || index < 0 || index >= kBlockWords)
        return 0;
    return d->mem.dx[dx][index];
}

void Simulator::setDxWord(int dx, int index, uint16_t value)
{
    std::lock_guard lk(d->mu);
    if (Memory::Valid(dx) && index >= 0 && index < kBlockWords)
        d->mem.dx[dx][index] = value;
}

void Simulator::setDxExists(int dx, bool exists)
{
    std::lock_guard lk(d->mu);
    if (Memory::Valid(dx))
        d->mem.dxExists[dx] = exists;
}

} // namespace s5sim
