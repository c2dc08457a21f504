#include "fetchwrite/jobs.h"

#include "fetchwrite/areas.h"
#include "protocol/link.h" // kBrokenOff

#include <algorithm>

namespace sondrik::fetchwrite {

namespace {

int32_t Finish(TV5EV512 &ch, int32_t base, int32_t code)
{
    if (code == kBrokenOff)
        return kBrokenOff;
    const int32_t result = code ? base + code : 0;
    ch.ErrorCode = result;
    if (result > 0)
        ch.LastErrorCode = result;
    else
        ch.OnLine = true;
    return result;
}

int32_t AttemptCode(CpLink::Outcome o, bool write)
{
    switch (o) {
    case CpLink::Outcome::NotSent:
        return write ? kCpNotSentWrite : kCpNotSentRead;
    case CpLink::Outcome::NoAnswer:
        return write ? kCpNoAnswerWrite : kCpNoAnswerRead;
    case CpLink::Outcome::Incomplete:
        return write ? kCpIncompleteWrite : kCpIncompleteRead;
    default:
        return write ? kCpNotAnAckWrite : kCpNotAnAckRead;
    }
}

} // namespace

int32_t CpJob(TV5EV512 &ch, const Request &r, const Bytes &plain, Bytes &out)
{
    const bool write = r.op == kOpWrite;
    const int32_t base = write ? 3000 : 2000;
    out.clear();
    if (!KnownOrg(r.org) || r.length == 0 || DataBytes(r) > kMaxJobBytes || (write && plain.size() != DataBytes(r)))
        return Finish(ch, base, write ? kCpBadRequestWrite : kCpBadRequestRead);
    if (ch.ClosedByClient)
        return kBrokenOff;
    PortHold portLock(ch);
    // The link's counters, as the serial job loop keeps them: a job broken off by a stop or
    // close is no job; one that ends with an error (the attempts ran out, or the CP's error
    // number) is a failed one.
    const auto started = std::chrono::steady_clock::now();
    const auto counted = [&ch, started](int32_t result) { return ch.CountJob(result, started); };
    const int32_t attempts = std::max<int32_t>(ch.AttemptsCom, 1);
    const uint32_t timeout = static_cast<uint32_t>(std::max<int32_t>(ch.TimeOut, 1));
    int32_t code = 0;
    for (int32_t k = 0; k < attempts; ++k) {
        if (ch.Interrupted())
            return kBrokenOff;
        Ack ack;
        Bytes fetched;
        const CpLink::Outcome o = ch.Cp.Exchange(r, plain, timeout, ack, fetched);
        ++ch.TelegramCount;
        if (!ch.Cp.LastSent().empty())
            ch.Trace.Emit(LineTrace::kSent, ch.Cp.LastSent().data(), ch.Cp.LastSent().size());
        if (!ch.Cp.LastReceived().empty())
            ch.Trace.Emit(LineTrace::kReceived, ch.Cp.LastReceived().data(), ch.Cp.LastReceived().size());
        if (o == CpLink::Outcome::BrokenOff || (o != CpLink::Outcome::Done && ch.Interrupted()))
            return kBrokenOff; // not a failure of the link: nothing to report
        if (o == CpLink::Outcome::Done) {
            // The CP answered: with its error number the job is refused, not failed, and is
            // not repeated.
            code = ack.error == kAckNoError ? 0 : 500 + ack.error;
            if (code == 0)
                out = std::move(fetched);
            else
                ++ch.ErrorCount;
            return counted(Finish(ch, base, code));
        }
        code = AttemptCode(o, write);
        if (o == CpLink::Outcome::NoAnswer)
            ++ch.TimeoutCount;
        ++ch.ErrorCount;
    }
    // Every attempt failed: the reason first, then OFF LINE, then the connections are made
    // anew after TimeReset (a close ends the pause and leaves them closed; a failed reopen
    // leaves the channel closed, and the polling cycle tries again every TimeReset).
    ch.ErrorCode = base + code;
    ch.LastErrorCode = base + code;
    ch.OnLine = false;
    ++ch.LinkResetCount;
    ch.Cp.Close();
    ch.PauseUnlessInterrupted(static_cast<uint32_t>(std::max(ch.TimeReset, 0)));
    if (!ch.Closing)
        ch.Cp.Reopen();
    return counted(Finish(ch, base, code));
}

int32_t CpFetch(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out)
{
    Request r;
    out.clear();
    if (!RequestFor(kOpFetch, type, db, start, end, r))
        return Finish(ch, 2000, kCpBadRequestRead);
    return CpJob(ch, r, Bytes(), out);
}

int32_t CpSend(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &plain)
{
    Request r;
    if (!RequestFor(kOpWrite, type, db, start, end, r) || plain.size() != DataBytes(r))
        return Finish(ch, 3000, kCpBadRequestWrite);
    Bytes none;
    return CpJob(ch, r, plain, none);
}

} // namespace sondrik::fetchwrite
