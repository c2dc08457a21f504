#pragma once
// Building and inspecting a channel's item table.
#include "channel/channel.h"

namespace sondrik {

struct ItemFields {
    int32_t Page, Type, NumDB, NumDW, ReadMode;
};

int32_t AddItem(TV5EV512 &ch, const ItemFields &f);
bool InsertItem(TV5EV512 &ch, int32_t index, const ItemFields &f);
bool DeleteItem(TV5EV512 &ch, int32_t index);
bool GetItem(TV5EV512 &ch, int32_t index, ItemFields &out);
bool SetItem(TV5EV512 &ch, int32_t index, const ItemFields &f);
int32_t ItemsCount(TV5EV512 &ch);

// The read mode an item stores: 1 and 2 unchanged, anything else as 0.
constexpr int32_t StoredReadMode(int32_t mode)
{
    return (mode == 1 || mode == 2) ? mode : 0;
}

} // namespace sondrik
