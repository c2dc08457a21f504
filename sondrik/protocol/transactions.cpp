#include "protocol/transactions.h"

#include "protocol/framing.h"
#include "protocol/link.h"

namespace sondrik {

namespace {

size_t ShortestReaction(const TV5EV512 &ch)
{
    return ch.BlockCheck ? 7 : 6;
}

// The data part of a complete reaction (without DLE ETX and the block check); false when
// the block check is wrong.
bool DataPart(const TV5EV512 &ch, const Bytes &r, Bytes &data)
{
    if (ch.BlockCheck) {
        if (ComputeBcc(r.substr(0, r.size() - 1)) != r.back())
            return false;
        data = r.substr(0, r.size() - 3);
    } else {
        data = r.substr(0, r.size() - 2);
    }
    return true;
}

int32_t Finish(TV5EV512 &ch, int32_t base, int32_t code)
{
    if (code == kBrokenOff)
        return kBrokenOff; // a stop or close ended it: nothing to report
    const int32_t result = code ? base + code : 0;
    ch.ErrorCode = result;
    if (result > 0)
        ch.LastErrorCode = result;
    else
        ch.OnLine = true;
    return result;
}

// A read of `preRead` is the periphery read in front of an input or output read: the
// PLC's answer to it is never reported.
int32_t FetchJob(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out, bool preRead)
{
    out.clear();
    const int32_t n = ExpectedLength(type, start, end);
    if (n <= 0 || !RequestFits(type, db, start, end))
        return Finish(ch, 2000, 8);

    std::lock_guard<std::mutex> portLock(ch.PortLock);
    Job job{kReadCodes, BuildTelegram(ch.BlockCheck, false, {type, db, start, end}, Bytes()), ch.AttemptsCom,
            kConfirmRepeats, nullptr, preRead, static_cast<size_t>(n) + ShortestReaction(ch)};
    job.takeReaction = [&](const Bytes &r, bool received) -> int32_t {
        out.clear(); // every run is judged by its own answer
        if (!received)
            return 23;
        if (r.size() < ShortestReaction(ch))
            return 22;
        Bytes data;
        if (!DataPart(ch, r, data))
            return 2;
        const Bytes d = UndoubleDle(data);
        if (d.size() < 4)
            return 22;
        if (d.size() >= static_cast<size_t>(n) + 4)
            out = d.substr(4);
        if (d[3] != 0)
            return 500 + d[3];
        return 0;
    };
    int32_t code = RunJob(ch, job);
    if (code == 0 && !preRead && out.size() != static_cast<size_t>(n)) {
        code = 18;
        ++ch.ErrorCount;
    }
    return Finish(ch, 2000, code);
}

} // namespace

int32_t Fetch(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out)
{
    return FetchJob(ch, type, db, start, end, out, false);
}

void PeripheryPreRead(TV5EV512 &ch, int32_t type)
{
    if (!ch.PeripheryIO)
        return;
    Bytes scratch;
    if (type == kAreaEB || type == kAreaEW)
        FetchJob(ch, kAreaPE, 0, 0, 0, scratch, true);
    else if (type == kAreaAB || type == kAreaAW)
        FetchJob(ch, kAreaPA, 0, 0, 0, scratch, true);
}

int32_t Send(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &payload)
{
    if (ExpectedLength(type, start, end) <= 0 || !RequestFits(type, db, start, end))
        return Finish(ch, 3000, 108);

    std::lock_guard<std::mutex> portLock(ch.PortLock);
    Job job{kWriteCodes, BuildTelegram(ch.BlockCheck, true, {type, db, start, end}, payload), ch.AttemptsCom,
            kConfirmRepeats, nullptr, false, ShortestReaction(ch)};
    // A telegram the port cannot take in one write would fail on every attempt: refused
    // before anything is sent, as a request that does not fit its header is.
    if (job.telegram.size() > ch.Port.WriteBufferSize())
        return Finish(ch, 3000, 108);
    job.takeReaction = [&](const Bytes &r, bool received) -> int32_t {
        if (!received)
            return 124;
        if (r.size() < ShortestReaction(ch))
            return 123;
        Bytes data;
        if (!DataPart(ch, r, data))
            return 121;
        const Bytes d = UndoubleDle(data);
        if (d.size() < 4)
            return 102;
        if (d[3] != 0)
            return 500 + d[3];
        return 0;
    };
    return Finish(ch, 3000, RunJob(ch, job));
}

} // namespace sondrik
