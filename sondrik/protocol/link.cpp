#include "protocol/link.h"

#include "platform/ticks.h"
#include "protocol/framing.h"

namespace sondrik {

const JobCodes kReadCodes{1, 3, 4, 5, 6, 7, 9, 41, 42, 61, 91, 92};
const JobCodes kWriteCodes{101, 103, 104, 105, 106, 107, 109, 141, 142, 161, 191, 192};

namespace {

constexpr uint32_t kNakPauseMs = 100;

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
    uint32_t last = TickCount();
    while (ch.Port.IsOpen()) {
        uint32_t available = 0;
        if (ch.WaitEvent) {
            uint32_t events = 0;
            ComStat stat;
            if (ch.Port.WaitEvents(events, LinkTimeout(ch), stat) && (events & kEvRxChar))
                available = stat.InQueue;
        } else {
            available = ch.Port.InQueue();
        }
        if (available > 0) {
            Bytes part;
            if (ch.Port.Read(part, readSize)) {
                acc += part;
                last = TickCount();
            }
        }
        ch.WaitEvent = ch.Port.InQueue() == 0;
        if (available > 0 && !acc.empty() && !found)
            found = ReceiveComplete(acc, pattern, threshold);
        if (ch.StopRequested())
            break;
        if (found || ElapsedMs(last, TickCount()) >= timeoutMs)
            break;
        // More of a long telegram is on its way: let it arrive instead of waking for every
        // character. The pause ends early when the port is closed and never runs past the
        // time-out.
        if (ch.WaitEvent && !acc.empty() && expectedLength > acc.size() + 1) {
            const uint64_t due = (expectedLength - acc.size() - 1) * uint64_t{ch.Port.CharTimeMicros()} / 1000;
            const uint32_t idle = ElapsedMs(last, TickCount());
            const uint32_t pause = static_cast<uint32_t>(std::min<uint64_t>(due, timeoutMs - idle));
            if (pause > 1)
                ch.Port.Pause(pause);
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
    return ch.Port.Write(data);
}

void ResetLink(TV5EV512 &ch, bool sendDleNak, bool reopen)
{
    if (sendDleNak) {
        Transmit(ch, Bytes{DLE, NAK});
        SleepMs(kNakPauseMs);
    }
    if (reopen) {
        ch.Port.Close();
        SleepMs(static_cast<uint32_t>(std::max(ch.TimeReset, 0)));
        ch.Port.Open(); // a failed reopen leaves the port closed, which callers see
        ch.WaitEvent = true;
    }
}

namespace {

// The partner started first: let its telegram run to the end, acknowledge and drop it.
void DrainPartnerTelegram(TV5EV512 &ch)
{
    const uint32_t timeout = LinkTimeout(ch);
    ch.WaitEvent = false;
    Bytes got;
    const uint32_t minimum = ch.BlockCheck ? 3 : 2;
    const size_t shortest = ch.BlockCheck ? 7 : 6;
    const bool ok = Receive(ch, Bytes{STX}, 0, 0, timeout, got) && Transmit(ch, Bytes{DLE}) &&
                    Receive(ch, Bytes{DLE, ETX}, minimum, 0, timeout, got) && got.size() >= shortest &&
                    Transmit(ch, Bytes{DLE});
    if (!ok) {
        Transmit(ch, Bytes{NAK});
        SleepMs(kNakPauseMs);
    }
}

// One attempt; returns its code and tells whether the job needs no further attempt and
// whether a following link reset starts with DLE NAK.
int32_t Attempt(TV5EV512 &ch, const Job &job, bool &done, bool &sendDleNak)
{
    const JobCodes &c = job.codes;
    const uint32_t timeout = LinkTimeout(ch);
    sendDleNak = false;
    Bytes got;

    // Connection set-up.
    if (!Transmit(ch, Bytes{STX}))
        return c.stx;
    ch.WaitEvent = true;
    if (!Receive(ch, Bytes{DLE}, 0, 1, timeout, got))
        return c.dleTimeout;
    if (got != Bytes{DLE})
        return c.stxAnswer;

    // Request and its acknowledgement.
    if (!Transmit(ch, job.telegram))
        return c.request;
    if (!Receive(ch, Bytes(), 0, 1, timeout, got))
        return c.ackTimeout;
    if (got[0] == NAK) {
        done = true;
        return c.ackNak;
    }
    if (got[0] != DLE)
        return c.ackNotDle;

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

    // Reaction telegram.
    const bool received = Receive(ch, Bytes{DLE, ETX}, ch.BlockCheck ? 3 : 2, 0, timeout, got, job.reactionLength);
    code = job.takeReaction(got, received);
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

} // namespace

int32_t RunJob(TV5EV512 &ch, const Job &job)
{
    std::lock_guard<std::mutex> portLock(ch.PortLock);
    int32_t attempts = 0;
    bool confirming = false;
    int32_t confirmations = 0;
    int32_t code = 0;
    for (;;) {
        bool done = false;
        bool sendDleNak = false;
        if (ch.Port.InQueue() > 0)
            DrainPartnerTelegram(ch);
        code = Attempt(ch, job, done, sendDleNak);
        ++ch.TelegramCount;

        if (!done) {
            ++attempts;
            if (attempts >= job.attempts) {
                done = true;
                ch.OnLine = false;
                confirming = false;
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
        if (ch.StopRequested() || (done && !confirming))
            break;
    }
    return code;
}

} // namespace sondrik
