#pragma once
// The socket of the network port backend, one source file per platform: a TCP connection
// to a device server plus a wake event that ends any wait at once from another thread
// (a close or an interrupt of the port), as the close event of a serial device does.
#include "port/leavable_call.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sondrik {

struct SocketError {
    uint32_t code = 0; // errno, or the Winsock error code
    std::string text;  // the system's words for it
};

class NetSocket {
public:
    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket &) = delete;
    NetSocket &operator=(const NetSocket &) = delete;

    // Resolves `host`, connects within `timeoutMs` (the wake event ends the attempt) and sets
    // the connection up: non-blocking, TCP_NODELAY, keep-alive, acknowledgements at once.
    // `stage` tells which step failed ("resolve" or "connect"). A numeric address never
    // reaches the resolver; a name is resolved on a thread of its own, which the wake event
    // leaves at once (the resolution, left alone, ends by itself and is dropped), within
    // the same `timeoutMs`.
    bool Connect(const std::string &host, uint16_t port, uint32_t timeoutMs, SocketError &err, const char *&stage);
    bool IsOpen() const { return handle_.load(std::memory_order_acquire) != kNone; }
    void Close();

    enum class Got { Data, Nothing, Ended };
    // Takes what has arrived, without waiting: Data (`n` bytes), Nothing, or Ended when the
    // server closed the connection or it broke (`err` says how). After data it asks for the
    // acknowledgement to go out at once: a device server sends the PLC's DLE alone and holds
    // its next small piece (the reaction) until that is acknowledged, which a delayed
    // acknowledgement would hold up by 40 ms (Linux) or 200 ms (Windows).
    Got Receive(uint8_t *buf, size_t size, size_t &n, SocketError &err);
    // Bytes the connection holds that Receive would get.
    uint32_t Pending() const;
    // Hands `n` bytes to one send call; when the socket buffer takes only part, the rest
    // follows as soon as there is room, all within `timeoutMs`.
    bool Send(const uint8_t *data, size_t n, uint32_t timeoutMs, SocketError &err, bool &timedOut);

    enum class Wake { Input, Timeout, Woken, Failed };
    // Waits for input (only when `watchInput`), the wake event or the time-out.
    Wake Await(uint32_t timeoutMs, bool watchInput, SocketError &err);
    // Waits `us` microseconds for the wake event only: true when the time ran out.
    bool Sleep(uint64_t us);
    void Signal();
    void ClearSignal();

    // The codes this platform gives a wait that ran out, a wait ended by the wake event and
    // a connection that is gone.
    static uint32_t TimeoutCode();
    static uint32_t CancelledCode();
    static uint32_t BrokenCode();
    static uint32_t InvalidArgumentCode();

private:
#ifdef _WIN32
    using Handle = uintptr_t;
    static constexpr Handle kNone = ~Handle{0};
    std::atomic<void *> wake_{nullptr}; // manual-reset event
    void *input_ = nullptr; // WSAEventSelect event of the socket
    bool ended_ = false;    // FD_CLOSE seen: it is reported once only
#else
    using Handle = int;
    static constexpr Handle kNone = -1;
    std::atomic<int> wake_{-1}; // eventfd
#endif
    std::atomic<Handle> handle_{kNone};
    LeaveSignal leave_; // raised and cleared with the wake event, for the resolution
    bool EnsureWake();
};

} // namespace sondrik
