#include "protocol/serving.h"

#include "protocol/framing.h"
#include "protocol/link.h"
#include "protocol/responder.h"

#include <algorithm>
#include <vector>

namespace sondrik {

bool TelegramContent(bool blockCheck, const Bytes &telegram, Bytes &plain)
{
    const size_t tail = blockCheck ? 3 : 2;
    if (telegram.size() < tail)
        return false;
    if (blockCheck && ComputeBcc(telegram.substr(0, telegram.size() - 1)) != telegram.back())
        return false;
    plain = UndoubleDle(telegram.substr(0, telegram.size() - tail));
    return true;
}

namespace {

// The reaction telegram as its own 3964R exchange: STX, the partner's DLE, the telegram,
// its DLE; repeated up to the channel's attempts.
bool SendReaction(TV5EV512 &ch, const Bytes &reaction)
{
    Bytes telegram = DoubleDle(reaction);
    telegram.push_back(DLE);
    telegram.push_back(ETX);
    if (ch.BlockCheck)
        telegram.push_back(ComputeBcc(telegram));
    const uint32_t timeout = static_cast<uint32_t>(std::max(ch.TimeOut, 0));
    const int32_t attempts = std::max(ch.AttemptsCom, 1);
    for (int32_t k = 0; k < attempts && !ch.Interrupted(); ++k) {
        Bytes b;
        if (!Transmit(ch, Bytes{STX}))
            return false;
        ch.WaitEvent = true;
        if (Receive(ch, Bytes(), 0, 1, timeout, b) && b[0] == DLE) {
            if (!Transmit(ch, telegram))
                return false;
            if (Receive(ch, Bytes(), 0, 1, timeout, b) && b[0] == DLE)
                return true;
        }
    }
    if (ch.Interrupted())
        ch.ExchangeBrokenOff = true; // the partner may still be sending its part
    return false;
}

} // namespace

namespace {
// Trivial thread-locals only: one with a destructor would register it with the loader,
// which deadlocks when the library is unloaded while the listener runs.
thread_local std::vector<RK512ServedJob> *t_deferred = nullptr;
} // namespace

void DeferReports(std::vector<RK512ServedJob> *into)
{
    t_deferred = into;
}

void ReportDeferred(TV5EV512 &ch, std::vector<RK512ServedJob> &jobs)
{
    for (const RK512ServedJob &j : jobs)
        ch.Served.Report(j);
    jobs.clear();
}

bool ServeTelegram(TV5EV512 &ch, const Bytes &plain)
{
    const size_t limit =
        ch.TelegramDataLimit > 0 ? static_cast<size_t>(ch.TelegramDataLimit) : kServedFetchPiece;
    const ServeOutcome o = Respond(ch.Served, ch.ServeJob, plain, limit);
    const bool delivered = o.reaction.empty() || SendReaction(ch, o.reaction);
    ch.EndReaction(); // before the report: the client's function may stop polling
    if (o.finished) {
        const RK512ServedJob job = ch.Served.Record(o.record);
        if (t_deferred)
            t_deferred->push_back(job);
        else
            ch.Served.Report(job);
    }
    return delivered;
}

} // namespace sondrik
