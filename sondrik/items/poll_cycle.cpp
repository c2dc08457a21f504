#include "items/poll_cycle.h"

#include "channel/channel.h"
#include "items/poll_passes.h"
#include "protocol/serving.h"
#include "platform/ticks.h"

#include <algorithm>

namespace sondrik {

namespace {

// A link reset whose reopen failed (the device went away: an unplugged adapter, a link
// under /dev/serial/by-id removed) leaves the port closed while the client still has it
// open. The polling thread tries again once every TimeReset, so the channel comes back by
// itself with the device; items requested meanwhile go out then. A port the client
// closed is never reopened here.
void ReopenLostPort(TV5EV512 &ch)
{
    ch.PauseUnlessInterrupted(static_cast<uint32_t>(std::max(ch.TimeReset, 0)));
    PortHold g(ch);
    if (ch.Interrupted() || ch.ClosedByClient || ch.LineOpen())
        return;
    if (ch.UsesCp ? ch.Cp.Reopen() : ch.Port.Open())
        ch.WaitEvent = true;
}

} // namespace

bool PollCycle(TV5EV512 &ch)
{
    const uint32_t t0 = TickCount();
    bool readSent = false;
    bool writeSent = false;
    const ReportsAfter reports(ch); // jobs of the PLC served meanwhile, once the locks are free
    std::lock_guard<std::mutex> pass(ch.PassLock);
    if (!ch.Interrupted() && !ch.LineOpen() && !ch.ClosedByClient)
        ReopenLostPort(ch);
    if (!ch.Interrupted() && ch.LineOpen()) {
        BuildPollIndex(ch);
        ReadPass(ch, 0, ch.PollCount - 1, true, &readSent);
        WritePass(ch, 0, ch.PollCount - 1, true, &writeSent);
    }
    ch.ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    ch.CycleCount.fetch_add(1, std::memory_order_release);
    return readSent || writeSent;
}

namespace {
// Trivial thread-local only (see serving.cpp).
thread_local const TV5EV512 *t_polling = nullptr;
} // namespace

bool PollCycleEntry(void *channel)
{
    t_polling = static_cast<TV5EV512 *>(channel);
    return PollCycle(*static_cast<TV5EV512 *>(channel));
}

bool OnPollingThread(const TV5EV512 &channel)
{
    return t_polling == &channel;
}

} // namespace sondrik
