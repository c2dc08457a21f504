#pragma once
// The connections of a channel to an Ethernet CP: one TCP connection for both jobs or one
// each for FETCH and WRITE, or one ISO-on-TCP connection (RFC 1006 with the TSAPs). Each
// exchange sends a request and takes its acknowledgement (and a FETCH's data). Every wait
// ends at once on Interrupt (a stop of polling, a close of the port) and stays ended until
// ClearInterrupt, as the port's waits do.
//
// The CP's answer carries no job number: after an exchange that failed or was broken off,
// its answer may still come, so the connection is dropped and made anew for the next one.
#include "fetchwrite/address.h"
#include "fetchwrite/codec.h"
#include "port/net_socket.h"

#include <atomic>
#include <mutex>
#include <string>

namespace sondrik::fetchwrite {

class CpLink {
public:
    CpLink() = default;
    CpLink(const CpLink &) = delete;
    CpLink &operator=(const CpLink &) = delete;
    ~CpLink();

    // Open: parses the device name and makes the connections (within `connectMs` each, and
    // for ISO-on-TCP the COTP connect). On failure the link stays closed; FailureText says
    // why in the user's words and FailureCode gives the system's code.
    bool Open(const std::string &device, uint32_t connectMs);
    // Opens again with the device of the last Open (after a reset).
    bool Reopen();
    bool Close();
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    std::string FailureText() const;
    uint32_t FailureCode() const { return failureCode_.load(); }
    const CpAddress &Address() const { return addr_; }

    void Interrupt();
    void ClearInterrupt();

    enum class Outcome {
        Done,        // an acknowledgement arrived (ack.error tells whether with an error number)
        NotSent,     // the connection could not be made or the request could not be sent
        NoAnswer,    // nothing of the answer within the time-out, or the connection ended first
        Incomplete,  // part of the answer, then silence for the time-out or the end of the connection
        NotAnAck,    // the answer is no acknowledgement of this request
        BrokenOff,   // a stop or close ended the wait
    };
    // One exchange: request `r` (with `data` for a WRITE). `timeoutMs` is the longest silence
    // of the CP while its answer is due. A FETCH's data lands in `fetched`.
    Outcome Exchange(const Request &r, const Bytes &data, uint32_t timeoutMs, Ack &ack, Bytes &fetched);
    // Bytes sent and received by the last Exchange (for the line trace).
    const Bytes &LastSent() const { return lastSent_; }
    const Bytes &LastReceived() const { return lastReceived_; }

private:
    struct Connection {
        NetSocket sock;
        bool up = false;
        bool ended = false;
        size_t tpduSize = kTpduSize;
        Bytes raw;  // ISO: received bytes not yet a whole TPKT
        Bytes rx;   // user data received and not taken
        bool broken = false; // ISO: a TPKT that makes no sense, or a disconnect
    };
    Connection &For(uint8_t op) { return addr_.TwoConnections() && op == kOpWrite ? write_ : fetch_; }
    bool Connect(Connection &c, uint16_t port, std::string &why, uint32_t &code);
    void Drop(Connection &c);
    // Takes what has arrived into c.rx without waiting; false when the connection ended.
    bool Pull(Connection &c);
    // Waits until c.rx holds `n` bytes: silence of `timeoutMs` or an end of the connection
    // ends it early. Returns the wait's end.
    enum class Fill { Full, Silent, Ended, Woken };
    Fill Await(Connection &c, size_t n, uint32_t timeoutMs);
    bool Interrupted();
    void SetFailure(std::string text, uint32_t code);

    CpAddress addr_;
    std::string device_;
    Connection fetch_, write_;
    std::atomic<bool> open_{false};
    std::mutex interruptLock_;
    bool interrupted_ = false;
    mutable std::mutex textLock_;
    std::string failure_;
    std::atomic<uint32_t> failureCode_{0};
    uint32_t connectMs_ = 3000;
    uint16_t nextRef_ = 1;
    Bytes lastSent_, lastReceived_;
};

} // namespace sondrik::fetchwrite
