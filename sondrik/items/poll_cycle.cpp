#include "items/poll_cycle.h"

#include "channel/channel.h"
#include "items/poll_passes.h"
#include "platform/ticks.h"

namespace sondrik {

bool PollCycle(TV5EV512 &ch)
{
    const uint32_t t0 = TickCount();
    bool readSent = false;
    bool writeSent = false;
    std::lock_guard<std::mutex> pass(ch.PassLock);
    if (!ch.Interrupted() && ch.Port.IsOpen()) {
        BuildPollIndex(ch);
        ReadPass(ch, 0, ch.PollCount - 1, true, &readSent);
        WritePass(ch, 0, ch.PollCount - 1, true, &writeSent);
    }
    ch.ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    return readSent || writeSent;
}

bool PollCycleEntry(void *channel)
{
    return PollCycle(*static_cast<TV5EV512 *>(channel));
}

} // namespace sondrik
