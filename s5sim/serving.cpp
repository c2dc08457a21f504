// Serving the requester's jobs: the idle loop, one job from its STX to the reaction's
// acknowledgement, and the pieces of a transfer longer than a real CP's data limit.
#include "s5sim/error_numbers.h"
#include "s5sim/simulator_impl.h"

#include <sys/prctl.h>

#include <algorithm>

namespace s5sim {

using namespace detail;

namespace {

// Data bytes a request header announces: words for data blocks, timers and counters,
// bytes otherwise.
size_t AnnouncedBytes(const std::vector<uint8_t> &d)
{
    const size_t length = (static_cast<size_t>(d[6]) << 8) | d[7];
    const bool words = d[3] == 'D' || d[3] == 'T' || d[3] == 'Z';
    return words ? 2 * length : length;
}

Outcome Refused(uint8_t error)
{
    Outcome o;
    o.error = error;
    return o;
}

bool IsContinuation(const std::vector<uint8_t> &d)
{
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0x00;
}

} // namespace

void Simulator::Impl::serve()
{
    // Character times are waited for with timed sleeps: they must end when due, not up
    // to the default timer slack (50 us) later, or a paced line runs slow.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    try {
        for (;;) {
            if (!line->inputPending() && takeSendFirst())
                continue;
            if (!line->inputPending() && runDueOwnJob())
                continue;
            int b = rx(msUntilOwnJob(), true);
            if (b == STX)
                job();
            // Anything else while idle is ignored: DLE NAK after a failed attempt, the
            // tail of a broken telegram, noise.
        }
    } catch (const StopRequested &) {
    }
}

Outcome Simulator::Impl::execute(const std::vector<uint8_t> &d, bool apply)
{
    std::lock_guard lk(mu);
    return mem.execute(d, apply);
}

// A request as a communications processor with a data limit serves it: the first piece
// of a long transfer here, the rest through serveContinuation().
Outcome Simulator::Impl::serveRequest(const std::vector<uint8_t> &d, bool apply)
{
    const size_t n = opt.maxData;
    pending = Pending{};
    if (n == 0 || d.size() < 10)
        return execute(d, apply);
    const bool fetch = d[2] == 'E';
    if (fetch) {
        Outcome o = execute(d, apply);
        if (o.error == 0 && o.data.size() > n) {
            pending.active = pending.fetch = true;
            pending.area = d[3];
            pending.data = o.data;
            pending.delivered = n;
            o.data.resize(n);
        }
        return o;
    }
    const size_t carried = d.size() - 10;
    const size_t total = AnnouncedBytes(d);
    if (carried > n)
        return Refused(kErrWrongLength);
    if (total <= n)
        return execute(d, apply);
    if (carried != n)
        return Refused(kErrWrongLength);
    std::vector<uint8_t> whole = d;
    whole.resize(10 + total, 0);
    Outcome o = execute(whole, false); // block, area and range are checked now
    if (o.error != 0)
        return o;
    pending.active = true;
    pending.area = d[3];
    pending.header.assign(d.begin(), d.begin() + 10);
    pending.data.assign(d.begin() + 10, d.end());
    pending.total = total;
    return o;
}

Outcome Simulator::Impl::serveContinuation(const std::vector<uint8_t> &d, bool apply)
{
    const size_t n = opt.maxData;
    const bool fetch = d[2] == 'E';
    if (!pending.active || pending.fetch != fetch || pending.area != d[3] || (d[2] != 'E' && d[2] != 'A')) {
        pending = Pending{};
        return Refused(kErrSequence);
    }
    Outcome o;
    if (fetch) {
        const size_t k = std::min(n, pending.data.size() - pending.delivered);
        o.data.assign(pending.data.begin() + static_cast<long>(pending.delivered),
                      pending.data.begin() + static_cast<long>(pending.delivered + k));
        pending.delivered += k;
        if (pending.delivered >= pending.data.size())
            pending = Pending{};
        return o;
    }
    const size_t carried = d.size() - 4;
    const size_t left = pending.total - pending.data.size();
    if (carried == 0 || carried > left || (carried != n && carried != left)) {
        pending = Pending{};
        return Refused(kErrWrongLength);
    }
    pending.data.insert(pending.data.end(), d.begin() + 4, d.end());
    if (pending.data.size() == pending.total) {
        std::vector<uint8_t> whole = pending.header;
        whole.insert(whole.end(), pending.data.begin(), pending.data.end());
        pending = Pending{};
        return execute(whole, apply);
    }
    return o;
}

void Simulator::Impl::record(LoggedJob job)
{
    std::function<void(const LoggedJob &)> cb;
    {
        std::lock_guard lk(mu);
        if (opt.keepLog)
            log.push_back(job);
        cb = callback;
    }
    jobsChanged.notify_all();
    if (cb)
        cb(job);
}

void Simulator::Impl::markReactionAcknowledged()
{
    std::lock_guard lk(mu);
    if (opt.keepLog && !log.empty())
        log.back().reactionAcknowledged = true;
}

// One job of the requester, from its STX (already taken) to the acknowledgement of the
// reaction; a queued fault changes one step of it.
void Simulator::Impl::job()
{
    Fault f{};
    const bool faulty = takeFault(f);
    auto is = [&](FaultKind k) { return faulty && f.kind == k; };

    // Connection set-up.
    ++requests;
    if (is(FaultKind::Collide) || (opt.collideEvery > 0 && requests % opt.collideEvery == 0)) {
        // With jobs of its own, the collision is the next of them; else a fixed telegram.
        if (!is(FaultKind::Collide) && collideWithOwnJob())
            return;
        collide(is(FaultKind::Collide) ? f.bytes : std::vector<uint8_t>{});
        return; // the requester starts its job again
    }
    if (is(FaultKind::NakStx)) {
        send({NAK});
        return;
    }
    if (is(FaultKind::SilentStx))
        return;
    if (is(FaultKind::Garbage)) {
        send(f.bytes);
        return;
    }
    if (is(FaultKind::LateDle))
        line->pause(f.delayMs);
    send({DLE});

    // Request telegram.
    Received r = receiveTelegram();
    if (!r.complete) {
        send({NAK}); // character delay time exceeded
        return;
    }
    LoggedJob job;
    job.raw = r.raw;
    const bool cont = IsContinuation(r.data);
    const size_t headerSize = cont ? 4 : 10;
    job.continuation = cont;
    job.header.assign(r.data.begin(), r.data.begin() + std::min(headerSize, r.data.size()));
    if (r.data.size() > headerSize)
        job.payload.assign(r.data.begin() + static_cast<long>(headerSize), r.data.end());
    auto at = [&](size_t i) { return i < r.data.size() ? r.data[i] : uint8_t{0}; };
    job.command = static_cast<char>(at(2));
    job.area = static_cast<char>(at(3));
    if (!cont) {
        job.db = at(4);
        job.start = at(5);
        job.length = at(7);
    }
    if (!r.framingOk || !r.bccOk) {
        record(std::move(job));
        send({NAK});
        return;
    }
    if (is(FaultKind::NakRequest) || is(FaultKind::SilentRequest)) {
        record(std::move(job));
        if (is(FaultKind::NakRequest))
            send({NAK});
        return;
    }

    const bool injectedError = is(FaultKind::PlcError) || is(FaultKind::PlcErrorWithData);
    Outcome o = cont ? serveContinuation(r.data, !injectedError) : serveRequest(r.data, !injectedError);
    if (injectedError)
        pending = Pending{}; // a refused piece ends the transfer
    const bool fetch = job.command == 'E';
    if (injectedError) {
        o.error = f.errorNumber;
        if (is(FaultKind::PlcError) || !fetch)
            o.data.clear();
    } else if (o.error != 0) {
        o.data.clear();
    }
    if (is(FaultKind::ExtraData) && fetch)
        o.data.insert(o.data.end(), std::min<size_t>(f.count, kMaxTelegram), uint8_t{0});
    if (is(FaultKind::ShortData) && fetch)
        o.data.resize(o.data.size() - std::min<size_t>(f.count, o.data.size()));
    job.errorNumber = o.error;
    job.accepted = true;
    record(std::move(job));
    send({DLE});

    // Reaction.
    if (is(FaultKind::SilentReaction))
        return;
    if (is(FaultKind::Delay))
        line->pause(f.delayMs);
    else if (opt.reactionDelayMs > 0)
        line->pause(opt.reactionDelayMs);
    if (line->inputPending())
        return; // the requester gave up (DLE NAK) or started over while we waited
    if (is(FaultKind::NakReaction)) {
        send({NAK});
        return;
    }
    send({STX});
    int b = rx(static_cast<int>(opt.charTimeoutMs));
    if (b != DLE) {
        if (b >= 0 && b != NAK)
            line->unread(static_cast<uint8_t>(b));
        return;
    }
    if (is(FaultKind::RawReaction)) {
        send(f.bytes);
    } else {
        std::vector<uint8_t> body = {static_cast<uint8_t>(cont ? 0xFF : 0x00), 0x00, 0x00, o.error};
        body.insert(body.end(), o.data.begin(), o.data.end());
        const uint8_t flip = (is(FaultKind::WrongBcc)) ? 0xFF : 0x00;
        send(Frame(Doubled(body), opt.blockCheck, flip));
    }
    b = rx(static_cast<int>(opt.charTimeoutMs));
    if (b == DLE)
        markReactionAcknowledged();
    else if (b >= 0 && b != NAK)
        line->unread(static_cast<uint8_t>(b));
}

} // namespace s5sim
