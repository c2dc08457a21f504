// The listener of a channel that serves data blocks: while no job of the channel holds the
// port, it waits on the line, so that a job the PLC starts is answered at once, whether
// polling runs or not.
#include "channel/channel.h"
#include "items/thread_manager.h"
#include "protocol/link.h"
#include "protocol/serving.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

namespace sondrik {

namespace {

// Longest single wait of the listener; every wait also ends at once on its causes.
constexpr uint32_t kListenMs = 500;
constexpr uint32_t kYieldMs = 200;

thread_local const TV5EV512 *t_listening = nullptr;

// The connection to a device server ended while the listener waited on it (the server
// restarted): nothing would ever arrive again. Called holding the port lock; closes the port
// as the link reset of a job does. The reopen follows in ReopenAfterLoss, without the lock.
void CloseLostLine(TV5EV512 &ch)
{
    ch.Port.Close();
    ch.OnLine = false;
    ch.WaitEvent = true;
}

// The port the client left open is closed (the listener's or a job's link reset could not
// reopen it): after TimeReset the listener opens it again, so that the PLC's jobs are served
// when the device is back whether polling runs or not. The pause ends at once on a stop, a
// close or the end of the listener; a job that got the port meanwhile may have reopened it.
void ReopenAfterLoss(TV5EV512 &ch)
{
    ch.PauseListener(static_cast<uint32_t>(std::max(ch.TimeReset, 0)));
    std::lock_guard<std::mutex> port(ch.PortLock);
    if (ch.Turns.Stopping() || ch.Interrupted() || ch.ClosedByClient || ch.Port.IsOpen())
        return;
    if (ch.Port.Open())
        ch.WaitEvent = true;
}

bool ListenCycle(void *context)
{
    TV5EV512 &ch = *static_cast<TV5EV512 *>(context);
    t_listening = &ch;
    if (ch.Turns.Stopping())
        return true;
    ch.Turns.AwaitNoneWanted(kYieldMs); // a job that wants the port goes first
    std::unique_lock<std::mutex> port(ch.PortLock);
    if (ch.Turns.Stopping())
        return true;
    if (ch.Interrupted()) {
        port.unlock();
        ch.AwaitUninterrupted(kYieldMs);
        return true;
    }
    if (ch.ClosedByClient) {
        port.unlock();
        ch.PauseUnlessInterrupted(kYieldMs);
        return true;
    }
    if (!ch.Port.IsOpen()) {
        port.unlock();
        ReopenAfterLoss(ch);
        return true;
    }
    if (ch.Port.InQueue() == 0) {
        if (!ch.Turns.BeginWait())
            return true;
        uint32_t events = 0;
        ComStat stat;
        ch.Port.WaitEvents(events, kListenMs, stat);
        ch.Turns.EndWait();
        ch.ClearPortWake();
        if (ch.Port.LineLost() && !ch.Interrupted() && !ch.Turns.Stopping() && ch.Port.InQueue() == 0) {
            CloseLostLine(ch);
            return true;
        }
        // A job that wants the port takes what arrived itself.
        if (ch.Turns.Stopping() || ch.Interrupted() || ch.Turns.Wanted() || ch.Port.InQueue() == 0)
            return true;
    }
    // A line trace may read items while it runs: then the job is served holding the item
    // table, as the channel's own jobs are (it is taken before the port). Without a trace
    // the listener leaves the table alone, so that it never adds to the readers a client's
    // change of the table waits for. The client's serve function is called after all.
    std::shared_lock<std::shared_mutex> items(ch.ItemLock, std::defer_lock);
    std::vector<RK512ServedJob> served;
    if (ch.Trace.Installed()) {
        port.unlock();
        items.lock();
        port.lock();
    }
    if (!ch.Turns.Stopping() && !ch.Interrupted() && !ch.ClosedByClient && ch.Port.IsOpen() &&
        ch.Port.InQueue() > 0) {
        DeferReports(&served);
        TakePartnerTelegram(ch);
        DeferReports(nullptr);
    }
    port.unlock();
    if (items.owns_lock())
        items.unlock();
    ReportDeferred(ch, served);
    return true;
}

} // namespace

void TV5EV512::StartServing()
{
    std::lock_guard<std::mutex> g(serveControl);
    if (ServeThread.load() || !Served.Any() || Closing || ClosedByClient || Ending || UsesCp)
        return;
    Turns.SetStop(Port, false);
    auto *t = new TThreadManager(&ListenCycle, this, ServeWake);
    t->Pause = false;
    if (!t->Start(false)) {
        delete t;
        return;
    }
    ServeThread.store(t, std::memory_order_release);
}

void TV5EV512::StopServing()
{
    if (t_listening == this)
        return; // called from the client's function on the listener itself
    std::lock_guard<std::mutex> g(serveControl);
    TThreadManager *t = ServeThread.load(std::memory_order_acquire);
    if (!t)
        return;
    Turns.SetStop(Port, true);
    NotifyWaits();
    delete t; // ends its loop and waits for it: a job being served finishes first
    ServeThread.store(nullptr, std::memory_order_release);
}

} // namespace sondrik
