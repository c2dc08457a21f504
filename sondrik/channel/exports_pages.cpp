// Pages and waiting.
#include "channel/export_guard.h"
#include "items/pages_waits.h"
#include "items/value_access.h"

using namespace sondrik;

RK512_API(bool) RK512_SetActivePage(short Channel, short Page)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SetActivePage(c, Page); });
}

RK512_API(int) RK512_GetActivePage(short Channel)
{
    return Guarded(Channel, -1, [](TV5EV512 &c) { return c.ActivePage.load(); });
}

RK512_API(int) RK512_GetPageValue(short Channel, short Index)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return GetField(c, Index, ItemField::Page).value_or(-1); });
}

RK512_API(bool) RK512_WaitPageRead(short Channel, uint32_t Timeout)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return WaitPageRead(c, Timeout); });
}

RK512_API(bool) RK512_WaitPageWrite(short Channel, uint32_t Timeout)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return WaitPageWrite(c, Timeout); });
}

RK512_API(int) RK512_WaitReadValue(short Channel, short Index, uint32_t Timeout)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return WaitReadValue(c, Index, Timeout); });
}

RK512_API(bool) RK512_WaitWriteValue(short Channel, short Index, int Value, uint32_t Timeout)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return WaitWriteValue(c, Index, Value, Timeout); });
}
