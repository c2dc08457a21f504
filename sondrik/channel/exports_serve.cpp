// Serving the PLC's own jobs: served data blocks, the jobs served, coordination flags and
// the channel's priority.
#include "channel/export_guard.h"

using namespace sondrik;

RK512_API(bool) RK512_DefineServedBlock(short Channel, short NumDB, short Words, short Access)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        // Serving the PLC's own jobs is RK 512: a channel to an Ethernet CP (FETCH/WRITE,
        // where the CP is the passive side) has none to serve.
        if (Words > 0 && (c.CpDevice() || (c.UsesCp && c.LineOpen())))
            return false;
        if (!c.Served.Define(NumDB, Words, Access))
            return false;
        if (c.Served.Any())
            c.StartServing();
        else
            c.StopServing(); // waits for a job being served
        return true;
    });
}

RK512_API(int) RK512_ReadServedBlock(short Channel, short NumDB, short Start, short Count, int *Values,
                                     int SizeInBytes)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return c.Served.Read(NumDB, Start, Count, Values, SizeInBytes); });
}

RK512_API(int) RK512_WriteServedBlock(short Channel, short NumDB, short Start, short Count, const int *Values,
                                      int SizeInBytes)
{
    return Guarded(Channel, -1,
                   [&](TV5EV512 &c) { return c.Served.Write(NumDB, Start, Count, Values, SizeInBytes); });
}

RK512_API(bool) RK512_SetServeProc(short Channel, RK512ServeProc Proc, void *User)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        c.Served.SetProc(Channel, Proc, User);
        return true;
    });
}

RK512_API(bool) RK512_WaitServedJob(short Channel, RK512ServedJob *Job, uint32_t Timeout)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        if (!Job)
            return false;
        return c.Served.Take(*Job, Timeout);
    });
}

RK512_API(bool) RK512_GetCoordFlag(short Channel, short Byte, short Bit)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return c.Served.FlagSet(Byte, Bit); });
}

RK512_API(bool) RK512_ClearCoordFlag(short Channel, short Byte, short Bit)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return c.Served.ClearFlag(Byte, Bit); });
}

RK512_API(bool) RK512_SetHighPriority(short Channel, bool High)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        return c.WhileIdle([&] {
            c.HighPriority = High;
            return true;
        });
    });
}
