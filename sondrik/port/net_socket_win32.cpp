// Winsock for the network port backend: a non-blocking socket whose input and close are
// signalled through WSAEventSelect, waited for with WSAWaitForMultipleEvents together with
// a manual-reset wake event.
#include "port/net_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace sondrik {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `end`, 0 once it has passed. The cap of INFINITE - 1 keeps a very long
// time-out from turning into a wait without end.
DWORD MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

std::string SystemText(DWORD code)
{
    char *buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence
    // the cast, and LocalFree must release it.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char *>(&buf), 0, nullptr);
    std::string text = n && buf ? std::string(buf, n) : "error " + std::to_string(code);
    if (buf)
        LocalFree(buf);
    // System messages end in a full stop and a line break, which would disturb a text they are put
    // into.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

SocketError WsaError(int code)
{
    return SocketError{static_cast<uint32_t>(code), SystemText(static_cast<DWORD>(code))};
}

// Winsock is started once, at the first connection (never from DllMain), and stays.
bool StartWinsock()
{
    // call_once makes threads that connect at the same time wait for the one start, so each reads
    // a settled `ok`. A failed start is not tried again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

// The header keeps the handle as uintptr_t to stay free of Winsock types. Its kNone has all bits
// set, as INVALID_SOCKET has.
SOCKET Sock(uintptr_t h)
{
    return static_cast<SOCKET>(h);
}

// Windows delays an acknowledgement up to 200 ms; an acknowledgement frequency of 1 sends
// each at once (Windows 10 and later; older ones keep their default).
#ifndef SIO_TCP_SET_ACK_FREQUENCY
#define SIO_TCP_SET_ACK_FREQUENCY _WSAIOW(IOC_VENDOR, 23)
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

// Set once per connection, so Receive need not ask again after each read as the Linux side does. A
// refusal is ignored: the connection works without it.
void AcknowledgeAtOnce(SOCKET fd)
{
    DWORD frequency = 1;
    DWORD returned = 0;
    (void)WSAIoctl(fd, SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr, nullptr);
}

// The same bound as on Linux: a server that vanished without a word is noticed after 10 s
// of silence and 3 unanswered probes 5 s apart (Windows before 10 version 1703 sends 10).
void KeepAlive(SOCKET fd)
{
    tcp_keepalive k{};
    k.onoff = 1;
    k.keepalivetime = 10000;
    k.keepaliveinterval = 5000;
    DWORD returned = 0;
    (void)WSAIoctl(fd, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
    // tcp_keepalive has no field for the number of probes, so it is set apart. With the times
    // above, a silent server is given up after 10 + 3 * 5 = 25 s.
    const DWORD count = 3;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char *>(&count), sizeof count);
}

// Held through a shared_ptr by both Connect and the resolver thread: whichever lets go last frees
// the list, so a resolution that Connect has left still has a place to write to.
struct Resolution {
    addrinfo *list = nullptr;
    int rc = 0;
    ~Resolution()
    {
        if (list)
            freeaddrinfo(list);
    }
};

} // namespace

NetSocket::NetSocket() = default;

NetSocket::~NetSocket()
{
    Close();
    if (void *w = wake_.exchange(nullptr))
        CloseHandle(w);
}

// Connect, Send and Receive put these same codes into `err` for their own time-outs, cancellations
// and an orderly close by the server, so a caller can compare err.code with them.
uint32_t NetSocket::TimeoutCode() { return WAIT_TIMEOUT; }
uint32_t NetSocket::CancelledCode() { return ERROR_OPERATION_ABORTED; }
uint32_t NetSocket::BrokenCode() { return WSAECONNRESET; }
uint32_t NetSocket::InvalidArgumentCode() { return ERROR_INVALID_PARAMETER; }

bool NetSocket::EnsureWake()
{
    if (wake_.load())
        return true;
    // Manual reset: once signalled, the event ends every wait on it until ClearSignal, not just
    // the first one.
    void *made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!made)
        return false;
    void *none = nullptr;
    // Two threads may both get here. The exchange lets one event in and the loser closes its own,
    // so a handle another thread already waits on is never replaced.
    if (!wake_.compare_exchange_strong(none, made))
        CloseHandle(made); // another thread made it first
    return true;
}

void NetSocket::Signal()
{
    // Two signals for two kinds of wait: `leave_` ends a running name resolution, the event ends
    // the waits for the socket and Sleep.
    leave_.Raise();
    // Made here if need be: a signal before the first connection must not be lost.
    if (EnsureWake())
        SetEvent(wake_.load());
}

void NetSocket::ClearSignal()
{
    // Both signals have to be cleared before a new connection, or the next resolution or wait
    // would end at once.
    leave_.Clear();
    if (void *w = wake_.load())
        ResetEvent(w);
}

// Gets the events ready, resolves the host, tries the addresses in turn and publishes the first
// socket that connects. `stage` starts as "connect" and turns to "resolve" only where resolving
// fails.
bool NetSocket::Connect(const std::string &host, uint16_t port, uint32_t timeoutMs, SocketError &err,
                        const char *&stage)
{
    stage = "connect";
    if (!StartWinsock()) {
        err = WsaError(WSASYSNOTREADY);
        return false;
    }
    if (!EnsureWake()) {
        err = WsaError(static_cast<int>(GetLastError()));
        return false;
    }
    // One event serves all addresses tried and all later connections. After a failure it is set
    // back to null, so that the next Connect tries again to make it.
    if (!input_)
        input_ = WSACreateEvent();
    if (input_ == WSA_INVALID_EVENT || !input_) {
        input_ = nullptr;
        err = WsaError(WSAGetLastError());
        return false;
    }
    // One deadline for everything: with 5000 ms, a resolution that took 3000 leaves 2000 for all
    // addresses together.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string service = std::to_string(port);
    auto res = std::make_shared<Resolution>();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    // AI_NUMERICHOST forbids a lookup, so this call does not block; EAI_NONAME then means that the
    // host is not a numeric address.
    res->rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res->list);
    if (res->rc == EAI_NONAME) { // a name: ask the resolver, on a thread the wake event can leave
        hints.ai_flags = AI_NUMERICSERV;
        res->rc = 0;
        // The lambda captures copies, never references, as it may still run after Connect has
        // returned.
        const LeaveSignal::Outcome o = leave_.Run(
            [res, host, service, hints] { res->rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res->list); },
            timeoutMs);
        if (o != LeaveSignal::Outcome::Done) {
            stage = "resolve";
            err = o == LeaveSignal::Outcome::Left ? SocketError{ERROR_OPERATION_ABORTED, "the port was closed meanwhile"}
                  : o == LeaveSignal::Outcome::Timeout
                      ? SocketError{WAIT_TIMEOUT, "no answer from the name resolver within " + std::to_string(timeoutMs / 1000) + " s"}
                      : WsaError(WSAENOBUFS);
            return false;
        }
    }
    if (res->rc != 0) {
        stage = "resolve";
        // On Windows the EAI codes are Winsock error codes, so the system has a text for them.
        err = WsaError(res->rc);
        return false;
    }
    addrinfo *const list = res->list;
    SOCKET fd = INVALID_SOCKET;
    err = WsaError(WSAECONNREFUSED);
    for (addrinfo *a = list; a && fd == INVALID_SOCKET; a = a->ai_next) {
        SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            err = WsaError(WSAGetLastError());
            continue;
        }
        // Also makes the socket non-blocking.
        WSAResetEvent(input_);
        // FD_READ and FD_CLOSE are asked for along with FD_CONNECT, so the same selection serves
        // Await once the connection stands.
        if (WSAEventSelect(s, input_, FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
            err = WsaError(WSAGetLastError());
            closesocket(s);
            continue;
        }
        bool connected = false;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            connected = true;
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            // When both are signalled the lower index is returned, so a close of the port wins
            // over a connection made at the same moment.
            const HANDLE waits[2] = {wake_.load(), input_};
            const DWORD w = WaitForMultipleObjects(2, waits, FALSE, MsLeft(end));
            if (w == WAIT_OBJECT_0) {
                err = SocketError{ERROR_OPERATION_ABORTED, "the port was closed meanwhile"};
            } else if (w == WAIT_OBJECT_0 + 1) {
                WSANETWORKEVENTS ne{};
                // This call also resets the event and clears the recorded ones, an FD_READ among
                // them. That is why the event is set by hand once the connection is made.
                if (WSAEnumNetworkEvents(s, input_, &ne) != 0)
                    err = WsaError(WSAGetLastError());
                else if ((ne.lNetworkEvents & FD_CONNECT) && ne.iErrorCode[FD_CONNECT_BIT] == 0)
                    connected = true;
                else if (ne.lNetworkEvents & FD_CONNECT)
                    err = WsaError(ne.iErrorCode[FD_CONNECT_BIT]);
                else
                    err = WsaError(WSAECONNREFUSED);
                // Input that came with the connection is found by the first Receive.
            } else {
                err = SocketError{WAIT_TIMEOUT, "no answer within " + std::to_string(timeoutMs / 1000) + " s"};
            }
        } else {
            err = WsaError(WSAGetLastError());
        }
        if (connected) {
            fd = s;
        } else {
            closesocket(s);
            // Only our own time-out or a cancellation ends the search. A refusal, or the system's
            // own WSAETIMEDOUT, goes on to the next address.
            if (err.code == WAIT_TIMEOUT || err.code == ERROR_OPERATION_ABORTED)
                break;
        }
    }
    if (fd == INVALID_SOCKET)
        return false;
    const BOOL on = TRUE;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    KeepAlive(fd);
    AcknowledgeAtOnce(fd);
    // May still be set from the connection before, and would make Await report input at once.
    ended_ = false;
    // Input may have come before FD_READ was asked for again: look at once.
    WSASetEvent(input_);
    err = SocketError{};
    // Stored last, with release order: a thread that sees IsOpen true also sees the connection set
    // up.
    handle_.store(static_cast<Handle>(fd), std::memory_order_release);
    return true;
}

void NetSocket::Close()
{
    // The exchange lets just one caller close the socket; a second Close finds kNone and returns.
    const Handle h = handle_.exchange(kNone);
    if (h == kNone)
        return;
    const SOCKET fd = Sock(h);
    char sink[512];
    // Closing with unread input would reset the connection and could lose what was sent last. The
    // socket does not block, so the loop ends when nothing is left, and after 64 * 512 = 32768
    // bytes at the latest, however much the server sends.
    for (int i = 0; i < 64 && recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
    (void)shutdown(fd, SD_SEND);
    closesocket(fd);
}

NetSocket::Got NetSocket::Receive(uint8_t *buf, size_t size, size_t &n, SocketError &err)
{
    n = 0;
    const SOCKET fd = Sock(handle_.load());
    const int r = recv(fd, reinterpret_cast<char *>(buf), static_cast<int>(std::min<size_t>(size, INT32_MAX)), 0);
    if (r > 0) {
        n = static_cast<size_t>(r);
        return Got::Data;
    }
    if (r == 0) {
        err = SocketError{WSAECONNRESET, "connection closed by the server"};
        return Got::Ended;
    }
    // With no socket open recv fails with WSAENOTSOCK, so Receive after Close reports Ended, not
    // Nothing.
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK)
        return Got::Nothing;
    err = WsaError(e);
    return Got::Ended;
}

// Takes nothing out. 0 also stands for a closed or failing socket, so it does not show that the
// connection is alive.
uint32_t NetSocket::Pending() const
{
    const Handle h = handle_.load();
    u_long n = 0;
    if (h == kNone || ioctlsocket(Sock(h), FIONREAD, &n) != 0)
        return 0;
    return static_cast<uint32_t>(n);
}

// True means that the system has taken all bytes, not that the server has them. After a failure
// some may already be on their way. The wake event does not end this wait, only the time-out does.
bool NetSocket::Send(const uint8_t *data, size_t n, uint32_t timeoutMs, SocketError &err, bool &timedOut)
{
    timedOut = false;
    const SOCKET fd = Sock(handle_.load());
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < n) {
        const int r = send(fd, reinterpret_cast<const char *>(data + sent), static_cast<int>(std::min<size_t>(n - sent, INT32_MAX)), 0);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) {
            err = WsaError(e);
            return false;
        }
        // The send buffer is full (rare with the short telegrams here): look again shortly,
        // bounded by the time-out.
        const DWORD left = MsLeft(end);
        // Tested after a try to send, so even a time-out of 0 makes one attempt.
        if (left == 0) {
            timedOut = true;
            err = SocketError{WAIT_TIMEOUT, "send timed out"};
            return false;
        }
        fd_set w;
        FD_ZERO(&w);
        FD_SET(fd, &w);
        // 1500 ms become 1 s and 500000 us. The result of select is not needed: the next send or
        // the deadline decides.
        timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        (void)select(0, nullptr, &w, nullptr, &tv);
    }
    return true;
}

NetSocket::Wake NetSocket::Await(uint32_t timeoutMs, bool watchInput, SocketError &err)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Handle h = handle_.load();
    // FD_READ is not signalled again for bytes nobody has read since, nor FD_CLOSE a second time,
    // so both are looked up before waiting. This comes ahead of the wake event, which stays set
    // for a later wait.
    if (watchInput && (Pending() > 0 || ended_))
        return Wake::Input;
    for (;;) {
        const HANDLE waits[2] = {wake_.load(), input_};
        // Without input to watch, `input_` is left out: it is null before the first connection,
        // and a signal on it is kept for the next wait that does watch.
        const DWORD count = watchInput && h != kNone ? 2 : 1;
        const DWORD w = WaitForMultipleObjects(count, waits, FALSE, MsLeft(end));
        if (w == WAIT_OBJECT_0)
            return Wake::Woken;
        if (w == WAIT_TIMEOUT)
            return Wake::Timeout;
        if (w != WAIT_OBJECT_0 + 1) {
            err = WsaError(static_cast<int>(GetLastError()));
            return Wake::Failed;
        }
        WSANETWORKEVENTS ne{};
        // Also resets the event, without which the next round of the loop would return at once.
        if (WSAEnumNetworkEvents(Sock(h), input_, &ne) != 0) {
            err = WsaError(WSAGetLastError());
            return Wake::Failed;
        }
        if (ne.lNetworkEvents & FD_CLOSE)
            ended_ = true; // reported once: remembered for the waits to come
        // Pending finds bytes whose FD_READ was already used up in Connect. After FD_CLOSE the
        // caller goes on with Receive, which hands out the remaining data before it reports the
        // end.
        if ((ne.lNetworkEvents & (FD_READ | FD_CLOSE)) || Pending() > 0)
            return Wake::Input;
        // The event set at the connection with nothing behind it: wait on.
        if (MsLeft(end) == 0)
            return Wake::Timeout;
    }
}

bool NetSocket::Sleep(uint64_t us)
{
    if (!EnsureWake())
        return false;
    // Rounded up, so a pause is not cut short: 1500 us become 2 ms, 1 us becomes 1 ms, 0 stays 0.
    const DWORD ms = static_cast<DWORD>(std::min<uint64_t>((us + 999) / 1000, INFINITE - 1));
    // A failed wait counts as woken: only a full time-out gives true.
    return WaitForSingleObject(wake_.load(), ms) == WAIT_TIMEOUT;
}

} // namespace sondrik
