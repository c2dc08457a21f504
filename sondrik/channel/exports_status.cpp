// Protocol parameters and channel status.
#include "channel/export_guard.h"

#include <iterator>

using namespace sondrik;

RK512_API(bool) RK512_SetParam(short Channel, int TimeOut, int TimeScan, int TimeReset, short AttemptsCom,
                               bool BlockCheck, bool PeripheryIO)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        return c.SetParam(TimeOut, TimeScan, TimeReset, AttemptsCom, BlockCheck, PeripheryIO);
    });
}

RK512_API(bool) RK512_SetCommParam(short Channel, RK512CommParam Param)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        bool refused = true;
        const bool result = c.WhileIdle([&] {
            refused = false;
            return c.SetProtocol(Param.TimeOut, Param.TimeScan, Param.TimeReset, Param.AttemptsCom,
                                 Param.BlockCheck != 0, Param.PeripheryIO != 0);
        });
        if (refused)
            return false;
        c.ActivePage = Param.ActivePage;
        c.NotifyItemsChanged();
        return result;
    });
}

RK512_API(bool) RK512_GetCommParam(short Channel, RK512CommParam *Param)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        if (!Param)
            return false;
        RK512CommParam p{};
        p.TimeOut = c.TimeOut;
        p.TimeScan = c.TimeScan;
        p.TimeReset = c.TimeReset;
        p.AttemptsCom = static_cast<int16_t>(c.AttemptsCom);
        p.BlockCheck = c.BlockCheck ? 1 : 0;
        p.ActivePage = static_cast<int16_t>(c.ActivePage.load());
        p.PeripheryIO = c.PeripheryIO ? 1 : 0;
        *Param = p;
        return true;
    });
}

RK512_API(bool) RK512_IsStarted(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.IsPolling(); });
}

RK512_API(bool) RK512_IsOnLine(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.OnLine.load(); });
}

RK512_API(int) RK512_ErrorCode(short Channel)
{
    return Guarded(Channel, -1, [](TV5EV512 &c) { return c.ErrorCode.load(); });
}

RK512_API(int) RK512_LastErrorCode(short Channel)
{
    return Guarded(Channel, -1, [](TV5EV512 &c) { return c.LastErrorCode.load(); });
}

RK512_API(int) RK512_ErrorCount(short Channel)
{
    return Guarded(Channel, -1, [](TV5EV512 &c) { return c.ErrorCount.load(); });
}

RK512_API(int) RK512_ElapsedTime(short Channel)
{
    return Guarded(Channel, -1, [](TV5EV512 &c) { return c.ElapsedTime.load(); });
}

RK512_API(int) RK512_PollCycles(short Channel)
{
    return Guarded(Channel, -1, [](TV5EV512 &c) {
        return static_cast<int>(c.CycleCount.load(std::memory_order_acquire) & 0x7FFFFFFFu);
    });
}

RK512_API(bool) RK512_GetLinkCounters(short Channel, RK512LinkCounters *Counters, int SizeInBytes)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        if (!Counters || SizeInBytes < static_cast<int>(sizeof(RK512LinkCounters)))
            return false;
        RK512LinkCounters k{};
        k.Jobs = c.JobCount.load();
        k.JobsFailed = c.JobsFailed.load();
        k.Attempts = c.TelegramCount.load();
        k.Naks = c.NakCount.load();
        k.Timeouts = c.TimeoutCount.load();
        k.LinkResets = c.LinkResetCount.load();
        *Counters = k;
        return true;
    });
}

RK512_API(bool) RK512_GetJobDurations(short Channel, RK512JobDurations *Durations, int SizeInBytes)
{
    static_assert(std::size(RK512JobDurations{}.Count) == TV5EV512::kJobDurationBoundsMs.size() + 1);
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        if (!Durations || SizeInBytes < static_cast<int>(sizeof(RK512JobDurations)))
            return false;
        RK512JobDurations d{};
        for (size_t k = 0; k < c.JobDurationCounts.size(); ++k)
            d.Count[k] = c.JobDurationCounts[k].load();
        d.TotalMicroseconds = c.JobMicroseconds.load();
        *Durations = d;
        return true;
    });
}

RK512_API(bool) RK512_GetReadActivity(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.ReadActivity.load(); });
}

RK512_API(bool) RK512_GetWriteActivity(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.WriteActivity.load(); });
}
