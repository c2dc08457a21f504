// 3964(R) on the simulator's side: bytes outside telegrams, telegrams in, and telegrams of
// its own out (SendFirst, collisions, the jobs it starts itself).
#include "s5sim/simulator_impl.h"

#include <algorithm>

namespace s5sim {

namespace detail {

std::vector<uint8_t> Doubled(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out;
    out.reserve(in.size() + 4);
    for (uint8_t b : in) {
        out.push_back(b);
        if (b == DLE)
            out.push_back(DLE);
    }
    return out;
}

uint8_t Xor(const std::vector<uint8_t> &bytes)
{
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

std::vector<uint8_t> Frame(std::vector<uint8_t> body, bool blockCheck, uint8_t bccFlip)
{
    body.push_back(DLE);
    body.push_back(ETX);
    if (blockCheck)
        body.push_back(static_cast<uint8_t>(Xor(body) ^ bccFlip));
    return body;
}

} // namespace detail

using namespace detail;

namespace {

// How long a telegram of our own (SendFirst) waits for the requester to take it up: the
// requester only reads when it starts its next job.
constexpr int kSendFirstWaitMs = 30000;

// The default telegram of SendFirst: SEND DB1 DW0, one word 0x1003. The data word holds DLE
// ETX, so a requester that does not respect DLE doubling takes the telegram's middle for its
// end.
const std::vector<uint8_t> kOwnSendRequest = {0x00, 0x00, 'A', 'D', 0x01, 0x00, 0x00, 0x01,
                                              0xFF, 0x1F, 0x10, 0x03};

} // namespace

// A byte outside a telegram; counts DLE NAK sequences.
int Simulator::Impl::rx(int timeoutMs, bool returnOnWake)
{
    int b = line->readByte(timeoutMs, returnOnWake);
    if (b < 0)
        return b;
    if (b == NAK && lastWasDle) {
        std::lock_guard lk(mu);
        ++naks;
    }
    lastWasDle = (b == DLE);
    return b;
}

void Simulator::Impl::send(const std::vector<uint8_t> &bytes)
{
    (void)line->write(bytes);
}

Received Simulator::Impl::receiveTelegram()
{
    Received r;
    uint8_t bcc = 0;
    bool pendingDle = false;
    const int timeout = static_cast<int>(std::min(opt.charDelayMs, opt.charTimeoutMs));
    for (;;) {
        int b = line->readByte(timeout);
        if (b < 0)
            return r; // character delay time exceeded
        uint8_t c = static_cast<uint8_t>(b);
        bcc ^= c;
        if (r.raw.size() < kMaxTelegram)
            r.raw.push_back(c);
        else
            r.framingOk = false;
        if (pendingDle) {
            pendingDle = false;
            if (c == ETX)
                break;
            if (c != DLE)
                r.framingOk = false; // a lone DLE inside the telegram
            if (r.data.size() < kMaxTelegram)
                r.data.push_back(DLE);
            if (c != DLE && r.data.size() < kMaxTelegram)
                r.data.push_back(c);
        } else if (c == DLE) {
            pendingDle = true;
        } else if (r.data.size() < kMaxTelegram) {
            r.data.push_back(c);
        }
    }
    if (opt.blockCheck) {
        int b = line->readByte(timeout);
        if (b < 0)
            return r;
        if (r.raw.size() < kMaxTelegram)
            r.raw.push_back(static_cast<uint8_t>(b));
        r.bccOk = (static_cast<uint8_t>(b) == bcc);
    }
    lastWasDle = false;
    r.complete = true;
    return r;
}

// After our STX: the requester's DLE within `timeoutMs`. An STX of the requester crossing
// ours is a collision: it is the station of low priority, it gives way and answers our STX
// with DLE, so we keep to ours (a simulator that gave way as well would wait for a telegram
// that never comes, while the requester waits for ours).
bool Simulator::Impl::awaitDleToOwnStx(int timeoutMs)
{
    int b = rx(timeoutMs);
    if (b == STX)
        b = rx(static_cast<int>(opt.charTimeoutMs));
    if (b != DLE) {
        // Refused (NAK), or something else: the requester's next job is served.
        if (b >= 0 && b != NAK)
            line->unread(static_cast<uint8_t>(b));
        return false;
    }
    return true;
}

// Runs a queued SendFirst when it is the next fault. Returns whether it did.
bool Simulator::Impl::takeSendFirst()
{
    Fault f;
    {
        std::lock_guard lk(mu);
        if (faults.empty() || faults.front().kind != FaultKind::SendFirst)
            return false;
        f = faults.front();
    }
    send({STX});
    // The fault leaves the queue only once the STX is on the line, so that a test that
    // waits for pendingFaults() to drop knows the requester will find it waiting.
    {
        std::lock_guard lk(mu);
        if (!faults.empty() && faults.front().kind == FaultKind::SendFirst)
            faults.pop_front();
        nextJobWithoutFault = true;
    }
    if (awaitDleToOwnStx(kSendFirstWaitMs))
        sendOwnTelegram(f.bytes.empty() ? Doubled(kOwnSendRequest) : f.bytes);
    return true;
}

// After the requester's DLE to our STX: our telegram (`bytes` already doubled), then its
// acknowledgement. True when it was acknowledged.
bool Simulator::Impl::sendOwnTelegram(const std::vector<uint8_t> &bytes)
{
    send(Frame(bytes, opt.blockCheck));
    const int b = rx(static_cast<int>(opt.charTimeoutMs));
    if (b >= 0 && b != DLE && b != NAK)
        line->unread(static_cast<uint8_t>(b));
    return b == DLE;
}

// The requester's STX met our own: as the station of high priority we keep ours and wait
// for the requester to give way with DLE.
void Simulator::Impl::collide(const std::vector<uint8_t> &bytes)
{
    send({STX});
    const int b = rx(static_cast<int>(opt.charTimeoutMs));
    if (b != DLE) {
        if (b >= 0 && b != NAK)
            line->unread(static_cast<uint8_t>(b));
        return;
    }
    if (sendOwnTelegram(bytes.empty() ? Doubled(kOwnSendRequest) : bytes)) {
        std::lock_guard lk(mu);
        ++collisions;
    }
}

} // namespace s5sim
