#include "fetchwrite/link.h"

#include <algorithm>
#include <chrono>

namespace sondrik::fetchwrite {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<uint32_t>(std::min<long long>(left, UINT32_MAX));
}

std::string Hex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 0x0F];
    }
    return s;
}

} // namespace

CpLink::~CpLink()
{
    Close();
}

void CpLink::SetFailure(std::string text, uint32_t code)
{
    std::lock_guard<std::mutex> g(textLock_);
    failure_ = std::move(text);
    failureCode_ = code;
}

std::string CpLink::FailureText() const
{
    std::lock_guard<std::mutex> g(textLock_);
    return failure_;
}

bool CpLink::Interrupted()
{
    std::lock_guard<std::mutex> g(interruptLock_);
    return interrupted_;
}

void CpLink::Interrupt()
{
    std::lock_guard<std::mutex> g(interruptLock_);
    interrupted_ = true;
    fetch_.sock.Signal();
    write_.sock.Signal();
}

void CpLink::ClearInterrupt()
{
    std::lock_guard<std::mutex> g(interruptLock_);
    interrupted_ = false;
    fetch_.sock.ClearSignal();
    write_.sock.ClearSignal();
}

bool CpLink::Open(const std::string &device, uint32_t connectMs)
{
    if (IsOpen())
        return false;
    SetFailure("", 0);
    CpAddress a;
    std::string why;
    if (!ParseCpAddress(device, a, why)) {
        SetFailure(device + ": " + why, NetSocket::InvalidArgumentCode());
        return false;
    }
    addr_ = a;
    device_ = device;
    connectMs_ = connectMs;
    return Reopen();
}

bool CpLink::Reopen()
{
    if (IsOpen() || device_.empty())
        return false;
    std::string why;
    uint32_t code = 0;
    if (!Connect(fetch_, addr_.fetchPort, why, code) ||
        (addr_.TwoConnections() && !Connect(write_, addr_.writePort, why, code))) {
        Drop(fetch_);
        Drop(write_);
        SetFailure(why, code);
        return false;
    }
    SetFailure("", 0);
    open_.store(true, std::memory_order_release);
    return true;
}

bool CpLink::Close()
{
    const bool was = open_.exchange(false);
    Drop(fetch_);
    Drop(write_);
    return was;
}

void CpLink::Drop(Connection &c)
{
    c.sock.Close();
    c.up = false;
    c.ended = false;
    c.broken = false;
    c.raw.clear();
    c.rx.clear();
}

bool CpLink::Connect(Connection &c, uint16_t port, std::string &why, uint32_t &code)
{
    Drop(c);
    {
        std::lock_guard<std::mutex> g(interruptLock_);
        if (!interrupted_)
            c.sock.ClearSignal(); // what an earlier interrupt left
    }
    const std::string where = (addr_.iso ? "s5iso://" : "s5tcp://") +
                              (addr_.host.find(':') != std::string::npos ? "[" + addr_.host + "]" : addr_.host) + ":" +
                              std::to_string(port);
    SocketError err;
    const char *stage = "connect";
    if (!c.sock.Connect(addr_.host, port, connectMs_, err, stage)) {
        why = std::string(stage) + " " + where + ": " + err.text;
        code = err.code;
        return false;
    }
    c.up = true;
    if (!addr_.iso)
        return true;
    // ISO-on-TCP: the COTP connection, with our TSAP as the calling and the CP's as the
    // called one; the CP's confirmation names the TPDU size (128 bytes when it does not).
    const Bytes cr = ConnectRequest(nextRef_++, addr_.localTsap, addr_.remoteTsap);
    bool timedOut = false;
    if (!c.sock.Send(cr.data(), cr.size(), connectMs_, err, timedOut)) {
        why = "connect " + where + ": sending the ISO connection request: " + err.text;
        code = err.code;
        Drop(c);
        return false;
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(connectMs_);
    const std::string tsaps = " (local TSAP " + Hex(addr_.localTsap) + ", remote TSAP " + Hex(addr_.remoteTsap) + ")";
    const auto fail = [&](std::string w, uint32_t k) {
        why = "connect " + where + ": " + std::move(w);
        code = k;
        Drop(c);
        return false;
    };
    for (;;) {
        uint8_t chunk[512];
        size_t n = 0;
        const NetSocket::Got got = c.sock.Receive(chunk, sizeof chunk, n, err);
        if (got == NetSocket::Got::Ended)
            return fail("the CP closed the connection instead of confirming the ISO connection" + tsaps,
                        NetSocket::BrokenCode());
        if (got == NetSocket::Got::Data)
            c.raw.append(chunk, n);
        if (c.raw.size() >= kTpktHeader) {
            const size_t len = TpktLength(c.raw.data());
            if (len == 0)
                return fail("the answer to the ISO connection request is no TPKT (RFC 1006)",
                            NetSocket::InvalidArgumentCode());
            if (c.raw.size() >= len) {
                const Tpdu t = ParseTpdu(c.raw.data() + kTpktHeader, len - kTpktHeader);
                c.raw.erase(0, len);
                if (t.kind == Tpdu::Kind::ConnectConfirm) {
                    // Never above what we proposed: a CP that confirms more is held to it.
                    c.tpduSize = t.tpduSize ? std::min(t.tpduSize, kTpduSize) : 128;
                    return true;
                }
                return fail(t.kind == Tpdu::Kind::Disconnect
                                ? "the CP refused the ISO connection" + tsaps
                                : std::string("the answer to the ISO connection request is no connection confirm"),
                            NetSocket::InvalidArgumentCode());
            }
        }
        if (got == NetSocket::Got::Data)
            continue;
        SocketError e;
        const NetSocket::Wake w = c.sock.Await(MsLeft(end), true, e);
        if (w == NetSocket::Wake::Timeout)
            return fail("no confirmation of the ISO connection within " + std::to_string(connectMs_ / 1000) + " s" + tsaps,
                        NetSocket::TimeoutCode());
        if (w == NetSocket::Wake::Woken)
            return fail("the port was closed meanwhile", NetSocket::CancelledCode());
        if (w == NetSocket::Wake::Failed)
            return fail(e.text, e.code);
    }
}

bool CpLink::Pull(Connection &c)
{
    if (c.ended)
        return false;
    uint8_t buf[4096];
    for (;;) {
        size_t n = 0;
        SocketError err;
        const NetSocket::Got got = c.sock.Receive(buf, sizeof buf, n, err);
        if (got == NetSocket::Got::Ended) {
            c.ended = true;
            break;
        }
        if (got == NetSocket::Got::Nothing)
            break;
        if (!addr_.iso) {
            c.rx.append(buf, n);
        } else {
            c.raw.append(buf, n);
            while (c.raw.size() >= kTpktHeader) {
                const size_t len = TpktLength(c.raw.data());
                if (len == 0) {
                    c.ended = c.broken = true; // the stream makes no sense any more
                    break;
                }
                if (c.raw.size() < len)
                    break;
                const Tpdu t = ParseTpdu(c.raw.data() + kTpktHeader, len - kTpktHeader);
                if (t.kind == Tpdu::Kind::Data)
                    c.rx += t.data;
                else if (t.kind == Tpdu::Kind::Disconnect || t.kind == Tpdu::Kind::Malformed)
                    c.ended = c.broken = true;
                c.raw.erase(0, len);
            }
        }
        if (n < sizeof buf || c.ended)
            break;
    }
    return !c.ended;
}

CpLink::Fill CpLink::Await(Connection &c, size_t n, uint32_t timeoutMs)
{
    size_t had = c.rx.size();
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const bool alive = Pull(c);
        if (c.rx.size() >= n)
            return Fill::Full;
        if (!alive)
            return Fill::Ended;
        if (c.rx.size() != had) { // the time-out is one of silence
            had = c.rx.size();
            end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        SocketError err;
        const NetSocket::Wake w = c.sock.Await(MsLeft(end), true, err);
        if (w == NetSocket::Wake::Woken)
            return Fill::Woken;
        if (w == NetSocket::Wake::Timeout)
            return Fill::Silent;
        if (w == NetSocket::Wake::Failed)
            return Fill::Ended;
    }
}

CpLink::Outcome CpLink::Exchange(const Request &r, const Bytes &data, uint32_t timeoutMs, Ack &ack, Bytes &fetched)
{
    fetched.clear();
    lastSent_.clear();
    lastReceived_.clear();
    if (!IsOpen())
        return Outcome::NotSent;
    if (Interrupted())
        return Outcome::BrokenOff;
    Connection &c = For(r.op);
    const uint16_t port = &c == &write_ ? addr_.writePort : addr_.fetchPort;
    // A connection that is down is made anew; one that has ended meanwhile (the CP closed
    // it while idle) too, once. Anything the CP sent unasked belongs to no request of ours.
    for (int tries = 0;; ++tries) {
        if (!c.up) {
            std::string why;
            uint32_t code = 0;
            if (!Connect(c, port, why, code)) {
                SetFailure(why, code);
                return Interrupted() ? Outcome::BrokenOff : Outcome::NotSent;
            }
        }
        if (Pull(c) && !c.broken)
            break;
        Drop(c);
        if (tries > 0)
            return Outcome::NotSent;
    }
    c.rx.clear();

    lastSent_ = BuildRequest(r, r.op == kOpWrite ? data : Bytes());
    const Bytes wire = addr_.iso ? DataTpkts(lastSent_, c.tpduSize) : lastSent_;
    SocketError err;
    bool timedOut = false;
    if (!c.sock.Send(wire.data(), wire.size(), timeoutMs, err, timedOut)) {
        Drop(c);
        return Outcome::NotSent;
    }
    const auto give = [&](Outcome o) {
        lastReceived_ = c.rx;
        if (o != Outcome::Done)
            Drop(c); // a late or garbled answer must not be taken for the next request's
        return o;
    };
    Fill f = Await(c, kHeaderSize, timeoutMs);
    if (f == Fill::Woken)
        return give(Outcome::BrokenOff);
    if (f != Fill::Full)
        return give(c.rx.empty() ? Outcome::NoAnswer : Outcome::Incomplete);
    const uint8_t want = r.op == kOpWrite ? kOpWriteAck : kOpFetchAck;
    if (!ParseAck(c.rx.data(), ack) || ack.op != want)
        return give(Outcome::NotAnAck);
    size_t total = kHeaderSize;
    if (r.op == kOpFetch && ack.error == kAckNoError) {
        total += DataBytes(r);
        f = Await(c, total, timeoutMs);
        if (f == Fill::Woken)
            return give(Outcome::BrokenOff);
        if (f != Fill::Full)
            return give(Outcome::Incomplete);
        fetched = c.rx.substr(kHeaderSize, total - kHeaderSize);
    }
    const bool extra = c.rx.size() > total;
    c.rx.resize(std::min(c.rx.size(), total));
    const Outcome o = give(Outcome::Done);
    if (extra || c.ended)
        Drop(c); // more than the answer, or the CP closed after it: start afresh next time
    else
        c.rx.clear();
    return o;
}

} // namespace sondrik::fetchwrite
