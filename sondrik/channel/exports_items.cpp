// Item table exports.
#include "channel/export_guard.h"
#include "items/item_table.h"

using namespace sondrik;

RK512_API(bool) RK512_ClearItems(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.ClearItems(); });
}

RK512_API(int) RK512_AddItem(short Channel, short Page, short Type, short NumDB, short NumDW, short ReadMode)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return AddItem(c, {Page, Type, NumDB, NumDW, ReadMode}); });
}

RK512_API(bool) RK512_InsertItem(short Channel, short Index, short Page, short Type, short NumDB, short NumDW,
                                 short ReadMode)
{
    return Guarded(Channel, false,
                   [&](TV5EV512 &c) { return InsertItem(c, Index, {Page, Type, NumDB, NumDW, ReadMode}); });
}

RK512_API(bool) RK512_DeleteItem(short Channel, short Index)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return DeleteItem(c, Index); });
}

RK512_API(bool) RK512_GetItem(short Channel, short Index, RK512ItemInfo *Info)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        ItemFields f{};
        if (!Info || !GetItem(c, Index, f))
            return false;
        Info->Page = static_cast<int16_t>(f.Page);
        Info->Type = static_cast<int16_t>(f.Type);
        Info->NumDB = static_cast<int16_t>(f.NumDB);
        Info->NumDW = static_cast<int16_t>(f.NumDW);
        Info->ReadMode = static_cast<int16_t>(f.ReadMode);
        return true;
    });
}

RK512_API(bool) RK512_SetItem(short Channel, short Index, RK512ItemInfo Info)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        return SetItem(c, Index, {Info.Page, Info.Type, Info.NumDB, Info.NumDW, Info.ReadMode});
    });
}

RK512_API(int) RK512_ItemsCount(short Channel)
{
    return Guarded(Channel, 0, [](TV5EV512 &c) { return ItemsCount(c); });
}
