#include "protocol/serving.h"

#include "protocol/framing.h"
#include "protocol/link.h"
#include "protocol/responder.h"

#include <algorithm>
#include <functional>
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

enum class Delivery {
    Delivered,   // the PLC acknowledged the reaction telegram
    Untaken,     // it never answered our STX with DLE: it has no reaction and repeats its telegram
    Unconfirmed, // it took our STX, but the reaction telegram's acknowledgement never came
};

// The reaction telegram as its own 3964R exchange: STX, the partner's DLE, the telegram,
// its DLE; repeated up to the channel's attempts. `taken` runs once, at the first DLE to
// our STX (the PLC is then done with its telegram). An STX in place of that DLE is the
// PLC's own: it repeats its telegram (its STX is then taken from the line, `partnerStx`).
Delivery SendReaction(TV5EV512 &ch, const Bytes &reaction, const std::function<void()> &taken, bool &partnerStx)
{
    partnerStx = false;
    Bytes telegram = DoubleDle(reaction);
    telegram.push_back(DLE);
    telegram.push_back(ETX);
    if (ch.BlockCheck)
        telegram.push_back(ComputeBcc(telegram));
    const uint32_t timeout = static_cast<uint32_t>(std::max(ch.TimeOut, 0));
    const int32_t attempts = std::max(ch.AttemptsCom, 1);
    bool wasTaken = false;
    for (int32_t k = 0; k < attempts && !ch.Interrupted(); ++k) {
        Bytes b;
        if (!Transmit(ch, Bytes{STX}))
            break;
        ch.WaitEvent = true;
        if (!Receive(ch, Bytes(), 0, 1, timeout, b))
            continue;
        if (b[0] == STX && !wasTaken && ch.Served.Any()) {
            partnerStx = true;
            return Delivery::Untaken;
        }
        if (b[0] != DLE)
            continue;
        if (!wasTaken) {
            wasTaken = true;
            taken();
        }
        if (!Transmit(ch, telegram))
            break;
        if (Receive(ch, Bytes(), 0, 1, timeout, b) && b[0] == DLE)
            return Delivery::Delivered;
    }
    if (ch.Interrupted())
        ch.ExchangeBrokenOff = true; // the partner may still be sending its part
    return wasTaken ? Delivery::Unconfirmed : Delivery::Untaken;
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

bool ServeTelegram(TV5EV512 &ch, const Bytes &plain, bool &partnerStx)
{
    partnerStx = false;
    const size_t limit =
        ch.TelegramDataLimit > 0 ? static_cast<size_t>(ch.TelegramDataLimit) : kServedFetchPiece;
    const TV5EV512::ServedJobUnderWay before = ch.ServeJob;
    ServeOutcome o = Respond(ch.Served, ch.ServeJob, plain, limit);
    // A SEND is stored when the PLC takes its reaction: before that it may still repeat
    // the telegram, which then must not be stored twice.
    const auto store = [&] {
        if (o.store.due) {
            const PendingStore &p = o.store;
            o.record.Error = ch.Served.Store(p.numDb, p.start, p.bytes, p.coordByte, p.coordBit);
        }
    };
    Delivery d = Delivery::Delivered;
    if (o.reaction.empty())
        store();
    else
        d = SendReaction(ch, o.reaction, store, partnerStx);
    ch.EndReaction(); // before the report: the client's function may stop polling
    if (d == Delivery::Untaken) {
        // The PLC never took the reaction's STX: to it the telegram was not acknowledged,
        // and it sends it again. The telegram is taken back, so that its repeat is served
        // as the telegram itself (a continuation piece appended once, a FETCH piece sent
        // again) and the job is recorded then.
        ch.ServeJob = before;
        return false;
    }
    if (o.finished) {
        if (d == Delivery::Unconfirmed)
            o.record.Error = static_cast<uint8_t>(o.record.Error | RK512_SERVED_UNCONFIRMED);
        const RK512ServedJob job = ch.Served.Record(o.record);
        if (t_deferred)
            t_deferred->push_back(job);
        else
            ch.Served.Report(job);
    }
    return d == Delivery::Delivered;
}

ReportsAfter::ReportsAfter(TV5EV512 &ch) : ch_(ch), previous_(t_deferred)
{
    if (!previous_)
        t_deferred = &jobs_;
}

ReportsAfter::~ReportsAfter()
{
    if (previous_)
        return; // an outer hold reports them
    t_deferred = nullptr;
    ReportDeferred(ch_, jobs_);
}

} // namespace sondrik
