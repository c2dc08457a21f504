// Item values, states, bits and masks.
#include "channel/export_guard.h"
#include "items/value_access.h"

using namespace sondrik;

namespace {

int Field(short channel, short index, ItemField f)
{
    return Guarded(channel, -1, [&](TV5EV512 &c) { return GetField(c, index, f).value_or(-1); });
}

} // namespace

RK512_API(int) RK512_SetValue(short Channel, short Index, int Value)
{
    return Guarded(Channel, 0, [&](TV5EV512 &c) { return SetValue(c, Index, Value) ? 1 : 0; });
}

RK512_API(int) RK512_SetValues(short Channel, short First, short Count, const int *Values, int SizeInBytes)
{
    return Guarded(Channel, 0, [&](TV5EV512 &c) -> int {
        if (Count < 1 || !Values || SizeInBytes / static_cast<int>(sizeof(int)) < Count)
            return 0;
        return SetValues(c, First, Count, Values) ? Count : 0;
    });
}

RK512_API(int) RK512_GetValues(short Channel, short First, short Count, int *Values, int SizeInBytes)
{
    return Guarded(Channel, 0, [&](TV5EV512 &c) -> int {
        if (Count < 1 || !Values || SizeInBytes / static_cast<int>(sizeof(int)) < Count)
            return 0;
        return GetValues(c, First, Count, Values) ? Count : 0;
    });
}

RK512_API(int) RK512_GetValue(short Channel, short Index) { return Field(Channel, Index, ItemField::Value); }
RK512_API(int) RK512_GetValueReadable(short Channel, short Index) { return Field(Channel, Index, ItemField::ValueReadable); }
RK512_API(int) RK512_GetReadValue(short Channel, short Index) { return Field(Channel, Index, ItemField::ReadValue); }
RK512_API(int) RK512_GetWriteValue(short Channel, short Index) { return Field(Channel, Index, ItemField::WriteValue); }
RK512_API(int) RK512_GetState(short Channel, short Index) { return Field(Channel, Index, ItemField::State); }
RK512_API(int) RK512_GetReadMode(short Channel, short Index) { return Field(Channel, Index, ItemField::ReadMode); }
RK512_API(int) RK512_GetErrorValue(short Channel, short Index) { return Field(Channel, Index, ItemField::Error); }
RK512_API(int) RK512_GetType(short Channel, short Index) { return Field(Channel, Index, ItemField::Type); }
RK512_API(int) RK512_GetNumDB(short Channel, short Index) { return Field(Channel, Index, ItemField::NumDB); }
RK512_API(int) RK512_GetNumDW(short Channel, short Index) { return Field(Channel, Index, ItemField::NumDW); }

RK512_API(bool) RK512_SetState(short Channel, short Index, short NewState)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SetState(c, Index, NewState); });
}

RK512_API(int) RK512_SetStates(short Channel, short First, short Count, short NewState)
{
    return Guarded(Channel, 0, [&](TV5EV512 &c) { return SetStates(c, First, Count, NewState) ? int{Count} : 0; });
}

RK512_API(int) RK512_SetReadMode(short Channel, short Index, short Mode)
{
    return Guarded(Channel, 0, [&](TV5EV512 &c) { return SetReadMode(c, Index, Mode) ? 1 : 0; });
}

RK512_API(bool) RK512_SetBit(short Channel, short Index, short Bit)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SetBit(c, Index, Bit, true); });
}

RK512_API(bool) RK512_ResetBit(short Channel, short Index, short Bit)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SetBit(c, Index, Bit, false); });
}

RK512_API(bool) RK512_GetBit(short Channel, short Index, short Bit)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return GetBit(c, Index, Bit, false).value_or(false); });
}

RK512_API(int) RK512_GetBitReadable(short Channel, short Index, short Bit)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) {
        const auto b = GetBit(c, Index, Bit, true);
        return b ? (*b ? 1 : 0) : -1;
    });
}

RK512_API(bool) RK512_SetOrMask(short Channel, short Index, int Mask)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SetOrMask(c, Index, Mask); });
}

RK512_API(bool) RK512_SetAndMask(short Channel, short Index, int Mask)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SetAndMask(c, Index, Mask); });
}
