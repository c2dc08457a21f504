// The jobs the simulator starts itself, as the PLC's program does: every period a SEND of
// words of its own memory (a push) or a FETCH into it (a pull), to and from the requester's
// data block of the same number. A job starts only while the line is idle; the requester
// serves it and answers each telegram with a reaction that carries the error number.
#include "s5sim/simulator_impl.h"

#include <algorithm>

namespace s5sim {

using namespace detail;

namespace {

// 3964R's acknowledgement time: the requester answers our STX once its line is free.
constexpr int kOwnAckMs = 2000;
// How long the requester may take to send its reaction, and how often it may repeat it
// after we refused a broken one.
constexpr int kReactionWaitMs = 5000;
constexpr int kReactionAttempts = 3;

} // namespace

void Simulator::Impl::scheduleOwnJobs()
{
    schedule.clear();
    const auto now = Clock::now();
    auto add = [&](char command, const std::vector<PeriodicJob> &jobs) {
        for (const PeriodicJob &j : jobs) {
            if (!Memory::Valid(j.db) || j.start < 0 || j.start > 255 || j.words <= 0 ||
                j.start + j.words > kBlockWords || j.periodMs == 0)
                continue; // cannot be put in a request header, or would hold the line
            schedule.push_back({command, j, now + std::chrono::milliseconds(j.periodMs)});
        }
    };
    add('A', opt.push);
    add('E', opt.pull);
}

int Simulator::Impl::msUntilOwnJob() const
{
    if (schedule.empty())
        return -1;
    auto due = schedule.front().due;
    for (const Scheduled &s : schedule)
        due = std::min(due, s.due);
    const auto left = due - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up, so that the wait does not end just before the job is due.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool Simulator::Impl::runDueOwnJob()
{
    const auto now = Clock::now();
    Scheduled *next = nullptr;
    for (Scheduled &s : schedule)
        if (s.due <= now && (!next || s.due < next->due))
            next = &s;
    if (!next)
        return false;
    const auto period = std::chrono::milliseconds(next->job.periodMs);
    next->due += period;
    if (next->due <= now)
        next->due = now + period; // a period missed while the line was busy is not made up
    const OwnJob r = runOwnJob(next->command, next->job);
    retryIfFlagged(*next, r);
    recordOwn(r);
    return true;
}

// A job with a coordination flag that the requester refused because the flag is still set
// is sent again soon, as the PLC program does while its flag stays set.
void Simulator::Impl::retryIfFlagged(Scheduled &s, const OwnJob &r)
{
    if (s.job.flagByte < 0 || !r.completed || r.errorNumber != 0x2A)
        return;
    s.due = Clock::now() + std::chrono::milliseconds(std::min(kFlagRetryMs, s.job.periodMs));
}

namespace {

// One telegram of a job of ours, as the requester: STX, its DLE, the telegram, its DLE;
// then its reaction: STX, our DLE, the reaction telegram, our DLE. `failure` says where
// it broke off.
struct Exchange {
    std::vector<uint8_t> reaction; // un-doubled
    const char *failure = nullptr;
};

} // namespace

bool Simulator::Impl::collideWithOwnJob()
{
    if (schedule.empty())
        return false;
    Scheduled *next = &schedule.front();
    for (Scheduled &s : schedule)
        if (s.due < next->due)
            next = &s;
    next->due = Clock::now() + std::chrono::milliseconds(next->job.periodMs);
    send({STX}); // against the requester's: it gives way with DLE
    const OwnJob r = runOwnJob(next->command, next->job, true);
    retryIfFlagged(*next, r);
    if (r.completed) {
        std::lock_guard lk(mu);
        ++collisions;
    }
    recordOwn(r);
    return true;
}

OwnJob Simulator::Impl::runOwnJob(char command, const PeriodicJob &periodic, bool stxSent)
{
    OwnJob r;
    r.command = command;
    r.db = static_cast<uint8_t>(periodic.db);
    r.start = static_cast<uint16_t>(periodic.start);
    r.words = static_cast<uint16_t>(periodic.words);
    const bool fetch = command == 'E';
    const size_t total = static_cast<size_t>(periodic.words) * 2;
    const size_t limit = opt.maxData > 0 ? opt.maxData : total;

    std::vector<uint8_t> data; // SEND: what goes out; FETCH: what came in
    if (!fetch) {
        std::lock_guard lk(mu);
        data = mem.blockBytes(periodic.db, periodic.start, periodic.words);
    }

    const int ackMs = std::max<int>(kOwnAckMs, static_cast<int>(opt.charTimeoutMs));
    Fault lost;
    const bool loseDle = takeOwnJobFault(lost);
    size_t telegram = 0; // of this job, 0: the first

    auto exchange = [&](const std::vector<uint8_t> &plain) {
        Exchange x;
        for (bool dleLost = loseDle && telegram == lost.count;; dleLost = false) {
            if (!stxSent)
                send({STX});
            stxSent = false; // only the first telegram's STX can be the collision's
            if (!awaitDleToOwnStx(ackMs)) {
                x.failure = "no DLE to our STX";
                return x;
            }
            if (!sendOwnTelegram(Doubled(plain))) {
                x.failure = "telegram not acknowledged";
                return x;
            }
            if (!dleLost)
                break;
            // The DLE never reached us: whatever the requester sends now (its reaction's
            // STX) goes unanswered, and once our acknowledgement time is over the telegram
            // goes out again.
            const auto until = Clock::now() + std::chrono::milliseconds(lost.delayMs > 0 ? lost.delayMs : ackMs);
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
                if (left <= 0 || stopping)
                    break;
                rx(static_cast<int>(left));
            }
        }
        ++telegram;
        for (int attempt = 0; attempt < kReactionAttempts; ++attempt) {
            const int b = rx(kReactionWaitMs);
            if (b != STX) {
                if (b >= 0 && b != NAK)
                    line->unread(static_cast<uint8_t>(b));
                x.failure = "no reaction";
                return x;
            }
            send({DLE});
            Received t = receiveTelegram();
            if (!t.complete || !t.framingOk || !t.bccOk) {
                send({NAK});
                continue; // the requester repeats its reaction
            }
            send({DLE});
            x.reaction = std::move(t.data);
            return x;
        }
        x.failure = "broken reaction";
        return x;
    };

    size_t done = 0; // SEND: bytes sent; FETCH: bytes received
    for (bool first = true;; first = false) {
        std::vector<uint8_t> plain;
        if (first)
            plain = {0x00, 0x00, static_cast<uint8_t>(command), 'D', r.db, static_cast<uint8_t>(periodic.start),
                     static_cast<uint8_t>(periodic.words >> 8), static_cast<uint8_t>(periodic.words & 0xFF),
                     static_cast<uint8_t>(periodic.flagByte < 0 ? 0xFF : periodic.flagByte),
                     static_cast<uint8_t>(periodic.flagByte < 0 ? 0xFF : periodic.flagBit)};
        else
            plain = {0xFF, 0x00, static_cast<uint8_t>(command), 'D'};
        size_t piece = 0;
        if (!fetch) {
            piece = std::min(limit, total - done);
            plain.insert(plain.end(), data.begin() + static_cast<long>(done),
                         data.begin() + static_cast<long>(done + piece));
        }
        Exchange x = exchange(plain);
        if (x.failure) {
            r.failure = x.failure;
            return r;
        }
        const std::vector<uint8_t> &re = x.reaction;
        if (re.size() < 4 || re[0] != (first ? 0x00 : 0xFF) || re[1] != 0x00 || re[2] != 0x00) {
            r.failure = "not a reaction telegram";
            return r;
        }
        if (re[3] != 0) {
            r.completed = true;
            r.errorNumber = re[3];
            return r;
        }
        if (!fetch) {
            if (re.size() != 4) {
                r.failure = "data in a SEND reaction";
                return r;
            }
            done += piece;
        } else {
            const size_t got = re.size() - 4;
            if (got == 0 || done + got > total) {
                r.failure = got == 0 ? "FETCH reaction without data" : "FETCH reaction with too much data";
                return r;
            }
            data.insert(data.end(), re.begin() + 4, re.end());
            done += got;
        }
        if (done >= total)
            break;
    }
    if (fetch) {
        std::lock_guard lk(mu);
        mem.storeBlockBytes(periodic.db, periodic.start, data);
    }
    r.completed = true;
    return r;
}

void Simulator::Impl::recordOwn(const OwnJob &job)
{
    std::function<void(const OwnJob &)> cb;
    {
        std::lock_guard lk(mu);
        if (opt.keepLog)
            ownLog.push_back(job);
        cb = ownCallback;
    }
    jobsChanged.notify_all();
    if (cb)
        cb(job);
}

std::vector<OwnJob> Simulator::ownJobs() const
{
    std::lock_guard lk(d->mu);
    return d->ownLog;
}

void Simulator::clearOwnJobs()
{
    std::lock_guard lk(d->mu);
    d->ownLog.clear();
}

bool Simulator::waitForOwnJobs(size_t n, uint32_t timeoutMs) const
{
    std::unique_lock lk(d->mu);
    return d->jobsChanged.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return d->ownLog.size() >= n; });
}

void Simulator::onOwnJob(std::function<void(const OwnJob &)> callback)
{
    std::lock_guard lk(d->mu);
    d->ownCallback = std::move(callback);
}

} // namespace s5sim
