#include "protocol/link.h"

#include "platform/ticks.h"
#include "protocol/framing.h"
#include "protocol/responder.h"
#include "protocol/serving.h"

namespace sondrik {

const JobCodes kReadCodes{1, 3, 4, 5, 6, 7, 9, 41, 42, 61, 91, 92};
const JobCodes kWriteCodes{101, 103, 104, 105, 106, 107, 109, 141, 142, 161, 191, 192};

namespace {

constexpr uint32_t kNakPauseMs = 100;
// The character delay time of the procedure: a partner that has been silent this long has
// finished what it was sending.
constexpr uint32_t kCharDelayMs = 220;
// While the header of a long reaction arrives, reception looks at the line every few
// character times.
constexpr uint64_t kSliceChars = 4;
constexpr uint64_t kShortestSliceUs = 2000;
// Shorter pauses are not worth their wake-up: the rest is waited for character by character.
constexpr uint64_t kLeastPauseUs = 1000;

// The link time-out in ms; a negative setting counts as 0 rather than as ~49 days.
uint32_t LinkTimeout(const TV5EV512 &ch)
{
    return static_cast<uint32_t>(std::max(ch.TimeOut, 0));
}

} // namespace

bool ReceiveComplete(const Bytes &acc, const Bytes &pattern, size_t threshold)
{
    if (pattern.empty())
        return acc.size() >= threshold;
    if (acc.size() < threshold)
        return false;
    const size_t extra = threshold - pattern.size();
    if (pattern[0] != DLE)
        return acc.size() >= pattern.size() && acc.compare(acc.size() - pattern.size(), pattern.size(), pattern) == 0;
    const size_t pos = acc.size() - extra - pattern.size();
    if (acc.compare(pos, pattern.size(), pattern) != 0)
        return false;
    // Data DLEs travel doubled, so the DLE of the end mark is the odd one of the run of
    // DLEs it closes; after an even run the DLE ETX are data (a doubled DLE, then ETX) and
    // the telegram goes on.
    size_t run = 1;
    while (run <= pos && acc[pos - run] == DLE)
        ++run;
    return run % 2 == 1;
}

bool Receive(TV5EV512 &ch, const Bytes &pattern, uint32_t minLength, uint32_t readSize, uint32_t timeoutMs,
             Bytes &out, size_t expectedLength)
{
    const size_t threshold = std::max<size_t>(minLength, pattern.size());
    Bytes acc;
    bool found = false;
    uint32_t last = ch.Port.Now();
    while (ch.Port.IsOpen()) {
        bool waitFirst = ch.WaitEvent;
        const size_t before = acc.size();
        // A wait shorter than the link time-out (the character delay) bounds each look too.
        const size_t got = ch.Port.TakeArrived(acc, readSize, std::min(LinkTimeout(ch), timeoutMs), waitFirst);
        ch.WaitEvent = waitFirst;
        if (got > 0) {
            last = ch.Port.Now();
            ch.Trace.Emit(LineTrace::kReceived, acc.data() + before, got);
            if (!found)
                found = ReceiveComplete(acc, pattern, threshold);
        }
        if (ch.Interrupted())
            break;
        if (found || ElapsedMs(last, ch.Port.Now()) >= timeoutMs)
            break;
        // More of a long reaction is on its way: let it arrive instead of waking for every
        // character. Until its 4-byte header is in, look every few character times: a
        // header with a PLC error number means no data follows, and the end mark must be
        // acknowledged at once rather than after the time the data would have taken.
        // The pause ends early on a close and never runs past the time-out.
        if (ch.WaitEvent && !acc.empty() && expectedLength > acc.size()) {
            const uint64_t charUs = ch.Port.CharTimeMicros();
            const Bytes head = UndoubleDle(acc.substr(0, std::min<size_t>(acc.size(), 8)));
            uint64_t due = (expectedLength - acc.size()) * charUs; // the rest of it
            if (head.size() < 4)
                due = std::min(due, std::max(kSliceChars * charUs, kShortestSliceUs));
            else if (head[3] != 0)
                due = 0;
            const uint64_t idleUs = uint64_t{ElapsedMs(last, ch.Port.Now())} * 1000;
            const uint64_t leftUs = uint64_t{timeoutMs} * 1000;
            due = std::min(due, idleUs < leftUs ? leftUs - idleUs : 0);
            // The pause lets the characters arrive: what it ends with is read at once,
            // and only when nothing is there does the next look wait.
            if (due >= kLeastPauseUs && ch.Port.PauseMicros(due))
                ch.WaitEvent = false;
        }
    }
    if (found) {
        out = std::move(acc);
        return true;
    }
    out.clear();
    return false;
}

bool Transmit(TV5EV512 &ch, const Bytes &data)
{
    const bool written = ch.Port.Write(data);
    if (written)
        ch.Trace.Emit(LineTrace::kSent, data.data(), data.size());
    return written;
}

namespace {
void DrainPartnerTelegram(TV5EV512 &ch, bool stxSeen);
} // namespace

void TakePartnerTelegram(TV5EV512 &ch)
{
    DrainPartnerTelegram(ch, false);
}

void ResetLink(TV5EV512 &ch, bool sendDleNak, bool reopen)
{
    // The pauses end early when a stop or close begins. A stop still reopens the port at
    // once (the client left it open); a close leaves it closed.
    if (sendDleNak) {
        Transmit(ch, Bytes{DLE, NAK});
        ch.PauseUnlessInterrupted(kNakPauseMs);
    }
    if (reopen) {
        ch.Port.Close();
        ch.PauseUnlessInterrupted(static_cast<uint32_t>(std::max(ch.TimeReset, 0)));
        if (!ch.Closing)
            ch.Port.Open(); // a failed reopen leaves the port closed, which callers see
        ch.WaitEvent = true;
    }
}

namespace {

// Acknowledges a telegram of the partner's that the channel will answer with a reaction;
// false (nothing sent) once a stop or close has begun, or when the DLE could not be sent.
bool AcknowledgeForReaction(TV5EV512 &ch)
{
    // Once our DLE acknowledges its telegram, the partner waits for the reaction: from then
    // on a stop of polling waits until it has gone out.
    if (!ch.BeginReaction())
        return false;
    if (Transmit(ch, Bytes{DLE}))
        return true; // ServeTelegram ends the owed reaction
    ch.EndReaction();
    return false;
}

// The partner started first: let its telegram run to the end and acknowledge it. A channel
// that serves data blocks checks its block check first (NAK when wrong) and answers it with
// a reaction; any other drops it. `stxSeen`: its STX has already been taken from the line.
// The telegram ends at the character delay time, as the partner's own telegrams do: a
// partner that stopped sending (noise on its end mark) hears NAK then, before it repeats.
void DrainPartnerTelegram(TV5EV512 &ch, bool stxSeen)
{
    for (;;) {
        const uint32_t timeout = LinkTimeout(ch);
        const bool serving = ch.Served.Any();
        ch.WaitEvent = false;
        Bytes got;
        const uint32_t minimum = ch.BlockCheck ? 3 : 2;
        const size_t shortest = ch.BlockCheck ? 7 : 6;
        bool ok = (stxSeen || Receive(ch, Bytes{STX}, 0, 0, timeout, got)) && Transmit(ch, Bytes{DLE}) &&
                  Receive(ch, Bytes{DLE, ETX}, minimum, 0, kCharDelayMs, got) && got.size() >= shortest;
        Bytes plain;
        if (ok && serving)
            ok = TelegramContent(ch.BlockCheck, got, plain) && AcknowledgeForReaction(ch);
        else
            ok = ok && Transmit(ch, Bytes{DLE});
        if (!ok && !ch.Interrupted()) {
            Transmit(ch, Bytes{NAK});
            ch.PauseUnlessInterrupted(kNakPauseMs);
        }
        if (!ok && serving && ch.Interrupted())
            ch.ExchangeBrokenOff = true;
        if (!ok || !serving)
            return;
        // The PLC sent its telegram again instead of taking the reaction: answered as the
        // telegram itself.
        if (!ServeTelegram(ch, plain, stxSeen) && stxSeen)
            continue;
        return;
    }
}

enum class SetUpAnswer { Dle, PartnerStx, Other, Silence };

// What answers our STX: DLE; the partner's own STX (both stations started at once); other
// bytes followed by a DLE; or nothing within the time-out. Bytes other than DLE are taken
// one at a time until a DLE comes, as for any answer that is not a single DLE.
SetUpAnswer AwaitSetUpAnswer(TV5EV512 &ch, uint32_t timeout)
{
    Bytes seen;
    Bytes b;
    while (Receive(ch, Bytes(), 0, 1, timeout, b)) {
        // On a channel that serves data blocks, an STX after other bytes (noise, a NAK) is
        // the partner's own job too: it will not take ours now.
        if (b[0] == STX && (seen.empty() || ch.Served.Any())) {
            // As the station of high priority we go on waiting for the DLE: the partner
            // gives way and starts its job again after ours.
            if (ch.HighPriority)
                continue;
            return SetUpAnswer::PartnerStx;
        }
        seen += b;
        if (b[0] == DLE)
            return seen.size() == 1 ? SetUpAnswer::Dle : SetUpAnswer::Other;
    }
    return SetUpAnswer::Silence;
}

// Collisions one attempt gives way to before it counts as failed: a partner that keeps
// sending telegrams of its own must not hold the job up for ever.
constexpr int kMostCollisions = 8;

// One exchange of an attempt; returns its code and tells whether it needs no further
// attempt and whether a following link reset starts with DLE NAK.
int32_t RunExchange(TV5EV512 &ch, const Job &job, const Exchange &x, bool &done, bool &sendDleNak)
{
    const JobCodes &c = job.codes;
    const uint32_t timeout = LinkTimeout(ch);
    sendDleNak = false;
    Bytes got;

    // Connection set-up. When the partner started at the same moment, its STX answers
    // ours: as the station of low priority we give way, take its telegram (acknowledged
    // and dropped, as one that came first) and start again, without a failed attempt.
    for (int collisions = 0;; ++collisions) {
        if (!Transmit(ch, Bytes{STX}))
            return c.stx;
        ch.WaitEvent = true;
        const SetUpAnswer answer = AwaitSetUpAnswer(ch, timeout);
        if (answer == SetUpAnswer::Dle)
            break;
        if (answer == SetUpAnswer::Silence)
            return c.dleTimeout;
        if (answer == SetUpAnswer::Other || collisions >= kMostCollisions)
            return c.stxAnswer;
        DrainPartnerTelegram(ch, true);
        if (ch.Interrupted())
            return c.dleTimeout;
    }

    // Request and its acknowledgement.
    if (!Transmit(ch, x.telegram))
        return c.request;
    if (!Receive(ch, Bytes(), 0, 1, timeout, got))
        return c.ackTimeout;
    if (got[0] == NAK) {
        done = true;
        return c.ackNak;
    }
    if (got[0] != DLE) {
        // An STX on a channel that serves data blocks: the partner did not take our telegram
        // and starts a job of its own, which is served before the next attempt.
        if (got[0] == STX && ch.Served.Any())
            DrainPartnerTelegram(ch, true);
        return c.ackNotDle;
    }

    // Reaction set-up.
    int32_t code = 0;
    if (!Receive(ch, Bytes(), 0, 1, timeout, got)) {
        code = c.stxTimeout;
    } else if (got[0] == NAK) {
        code = c.stxNak;
        done = true;
    } else if (got[0] != STX) {
        code = c.notStx;
    }
    if (code != 0) {
        sendDleNak = true;
        return code;
    }
    if (!Transmit(ch, Bytes{DLE}))
        return c.reactionDle;

    // Reaction telegram. On a channel that serves data blocks, a telegram with a job's
    // header in its place (a command telegram, or a continuation telegram of a job the
    // partner has under way) is the partner's own job: it dropped ours. That job is served,
    // and the attempt ends for want of a reaction. One whose block check is wrong gets NAK
    // alone, as any telegram of the partner's does: it repeats it then (a DLE NAK would
    // read as the acknowledgement of its telegram).
    const bool received = Receive(ch, Bytes{DLE, ETX}, ch.BlockCheck ? 3 : 2, 0, timeout, got, x.reactionLength);
    if (received && ch.Served.Any()) {
        Bytes partnerJob;
        const bool checked = TelegramContent(ch.BlockCheck, got, partnerJob);
        if (!checked)
            partnerJob = UndoubleDle(got.substr(0, got.size() - (ch.BlockCheck ? 3 : 2)));
        if (IsJobTelegram(partnerJob)) {
            if (!checked) {
                if (!ch.Interrupted()) {
                    Transmit(ch, Bytes{NAK});
                    ch.PauseUnlessInterrupted(kNakPauseMs);
                }
            } else if (AcknowledgeForReaction(ch)) { // not after a stop: the partner repeats its telegram
                bool partnerStx = false;
                if (!ServeTelegram(ch, partnerJob, partnerStx) && partnerStx)
                    DrainPartnerTelegram(ch, true);
            }
            return c.stxTimeout;
        }
    }
    code = x.takeReaction(got, received);
    if (code != 0)
        sendDleNak = true;

    // Final acknowledgement: the PLC answered, possibly with an error number.
    if (code == 0 || code >= 500) {
        if (Transmit(ch, Bytes{DLE}))
            done = true;
        else
            code = c.finalDle;
        if (job.ignorePlcAnswer)
            code = 0;
    }
    return code;
}

// One attempt: every piece of the job in turn, from the command telegram on. It ends at
// the first piece that fails (that piece's code, done and DLE NAK), or after the last.
int32_t Attempt(TV5EV512 &ch, const Job &job, bool &done, bool &sendDleNak)
{
    for (size_t k = 0; k < job.pieces.size(); ++k) {
        done = false;
        sendDleNak = false;
        if (k > 0) {
            if (ch.Port.InQueue() > 0)
                DrainPartnerTelegram(ch, false);
            if (ch.Interrupted())
                return 0; // not done: broken off between two pieces
        }
        const int32_t code = RunExchange(ch, job, job.pieces[k], done, sendDleNak);
        ++ch.TelegramCount;
        if (code != 0 || !done)
            return code;
        if (k + 1 < job.pieces.size() && job.pieceTaken && !job.pieceTaken(k))
            return 0;
    }
    return 0;
}

// Longest the partner's leftovers of a broken-off exchange are waited out.
constexpr uint32_t kMostSettleMs = 3000;

// A stop or close broke off the previous exchange: the partner may still be sending its
// part of it (a late reaction, a repeated STX). Whatever arrives is dropped until the line
// has been quiet for the character delay time, so that the next job starts on a quiet line.
// `stxUnanswered`: the exchange ended while our STX waited for its answer. A partner that
// accepts it late (a lone DLE) then waits for our telegram, silent until its own character
// delay time has run out, and takes whatever comes meanwhile (our next STX too) as telegram
// content; it ends that reception with NAK. Quiet before that NAK says nothing, so the
// line counts as quiet only after it (or after the longest wait).
// Returns true when the partner has started a telegram of its own and waits for the DLE:
// an STX came alone (its late reaction to the broken-off job, or a job of its own), which
// is answered at once rather than after the quiet, or the last byte before the quiet was an
// STX. A partner that waits for that DLE ignores our STX, so the telegram is taken first
// (and served or dropped as any telegram the partner starts first).
bool SettleLine(TV5EV512 &ch, bool stxUnanswered)
{
    const uint32_t start = ch.Port.Now();
    uint32_t last = start;
    bool firstByte = true;
    bool partnerReceiving = false; // it accepted our STX and has not refused the telegram yet
    bool partnerStx = false;
    while (ch.Port.IsOpen() && !ch.Interrupted()) {
        const uint32_t now = ch.Port.Now();
        const uint32_t idle = ElapsedMs(last, now);
        const uint32_t total = ElapsedMs(start, now);
        if (total >= kMostSettleMs || (!partnerReceiving && idle >= kCharDelayMs))
            break;
        const uint32_t wait = partnerReceiving ? kMostSettleMs - total : std::min(kCharDelayMs - idle, kMostSettleMs - total);
        Bytes junk;
        bool waitFirst = true;
        const size_t got = ch.Port.TakeArrived(junk, 0, wait, waitFirst);
        if (got == 0)
            break; // quiet for the rest of the time, or the wait ended for another reason
        ch.Trace.Emit(LineTrace::kReceived, junk.data(), got);
        size_t from = 0;
        if (firstByte && stxUnanswered && junk[0] == DLE) {
            partnerReceiving = true;
            from = 1;
        }
        firstByte = false;
        if (partnerReceiving && junk.find(NAK, from) != Bytes::npos)
            partnerReceiving = false;
        partnerStx = junk.back() == STX;
        last = ch.Port.Now();
        if (!partnerReceiving && junk.size() == 1 && junk[0] == STX) {
            ch.WaitEvent = true;
            return ch.Port.IsOpen() && !ch.Interrupted();
        }
    }
    ch.WaitEvent = true;
    return partnerStx && ch.Port.IsOpen() && !ch.Interrupted();
}

} // namespace

int32_t RunJob(TV5EV512 &ch, const Job &job)
{
    if (ch.ClosedByClient)
        return kBrokenOff;
    const auto started = std::chrono::steady_clock::now();
    if (ch.ExchangeBrokenOff) {
        const bool partnerStarted = SettleLine(ch, ch.SetUpBrokenOff);
        if (ch.Interrupted())
            return kBrokenOff;
        ch.ExchangeBrokenOff = false;
        if (partnerStarted)
            DrainPartnerTelegram(ch, true);
    }
    int32_t attempts = 0;
    bool confirming = false;
    int32_t confirmations = 0;
    int32_t code = 0;
    for (;;) {
        bool done = false;
        bool sendDleNak = false;
        if (ch.Port.InQueue() > 0)
            DrainPartnerTelegram(ch, false);
        if (ch.Interrupted())
            return kBrokenOff; // no new attempt once a stop or close has begun
        code = Attempt(ch, job, done, sendDleNak);
        const JobCodes &c = job.codes;
        if (code == c.ackNak || code == c.stxNak)
            ++ch.NakCount;
        else if (code == c.dleTimeout || code == c.ackTimeout || code == c.stxTimeout)
            ++ch.TimeoutCount;
        // Broken off by a stop or close: not a failure of the link, no reset. What the
        // partner still sends of it is waited out before the next job.
        if ((code != 0 || !done) && ch.Interrupted()) {
            ch.ExchangeBrokenOff = true;
            ch.SetUpBrokenOff = code == job.codes.dleTimeout;
            return kBrokenOff;
        }

        if (!done) {
            ++attempts;
            if (attempts >= job.attempts) {
                done = true;
                // The reason first: a client that sees OFF LINE reads why at once.
                if (code > 0 && job.reportBase > 0) {
                    ch.ErrorCode = job.reportBase + code;
                    ch.LastErrorCode = job.reportBase + code;
                }
                ch.OnLine = false;
                confirming = false;
                ++ch.LinkResetCount;
                ResetLink(ch, sendDleNak, true);
            } else {
                confirming = true;
                confirmations = 0;
                ResetLink(ch, sendDleNak, false);
            }
        } else if (confirming) {
            if (++confirmations > job.confirmRepeats)
                confirming = false;
        }
        if (code != 0)
            ++ch.ErrorCount;
        if (ch.Interrupted() || (done && !confirming))
            break;
    }
    return ch.CountJob(code, started);
}

} // namespace sondrik
