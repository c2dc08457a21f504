// S5 value conversions: no channel, never fail.
#include "channel/export_guard.h"
#include "convert/s5_codings.h"

using namespace sondrik;

RK512_API(int) RK512_TimeToS5Time(double Time)
{
    return GuardedNoChannel(0, [&] { return TimeToS5Time(Time); });
}

RK512_API(double) RK512_S5TimeToTime(int S5Time)
{
    return GuardedNoChannel(0.0, [&] { return S5TimeToTime(S5Time); });
}

RK512_API(int) RK512_CountToS5Count(int Count)
{
    return GuardedNoChannel(0, [&] { return CountToS5Count(Count); });
}

RK512_API(int) RK512_S5CountToCount(int S5Count)
{
    return GuardedNoChannel(0, [&] { return S5CountToCount(S5Count); });
}

RK512_API(int) RK512_DecimalToBCD(int Value)
{
    return GuardedNoChannel(0, [&] { return DecimalToBCD(Value); });
}

RK512_API(int) RK512_BCDToDecimal(int Value)
{
    return GuardedNoChannel(0, [&] { return BCDToDecimal(Value); });
}
