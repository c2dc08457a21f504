#include "items/poll_cycle.h"

#include "channel/channel.h"
#include "platform/ticks.h"

namespace sondrik {

bool PollCycle(TV5EV512 &ch)
{
    const uint32_t t0 = TickCount();
    bool busy = false;
    ch.ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    return busy;
}

bool PollCycleEntry(void *channel)
{
    return PollCycle(*static_cast<TV5EV512 *>(channel));
}

} // namespace sondrik
