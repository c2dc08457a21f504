// The line trace of a channel.
#include "channel/export_guard.h"

using namespace sondrik;

RK512_API(bool) RK512_SetTraceProc(short Channel, RK512TraceProc Proc, void *User)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        c.Trace.Set(Channel, Proc, User);
        return true;
    });
}
