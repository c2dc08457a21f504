// Polling control and the direct read and write of item ranges.
#include "channel/export_guard.h"
#include "items/poll_passes.h"

using namespace sondrik;

RK512_API(bool) RK512_StartPolling(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.StartPolling(); });
}

RK512_API(bool) RK512_StopPolling(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.StopPolling(); });
}

RK512_API(bool) RK512_DirectRead(short Channel, short First, short Last)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return DirectRead(c, First, Last); });
}

RK512_API(bool) RK512_DirectWrite(short Channel, short First, short Last)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return DirectWrite(c, First, Last); });
}
