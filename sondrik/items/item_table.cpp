// The item table: build and inspect a channel's ordered list of operands. Changes are
// refused while the channel polls or its port is open.
#include "items/item_table.h"

namespace sondrik {

namespace {

bool Locked(const TV5EV512 &ch)
{
    return ch.IsPolling() || ch.LineOpen();
}

std::unique_ptr<RK512Item> MakeItem(const ItemFields &f)
{
    auto item = std::make_unique<RK512Item>();
    item->Page = f.Page;
    item->Type = f.Type;
    item->NumDB = f.NumDB;
    item->NumDW = f.NumDW;
    item->State = StateReadRequested;
    item->OldState = StateReadRequested;
    item->ReadMode = StoredReadMode(f.ReadMode);
    return item;
}

// Insert and set accept only the classic areas and 8-bit data block numbers.
bool ValidForPlacement(const ItemFields &f)
{
    return f.Page >= 0 && f.Type >= 0 && f.Type <= 5 && f.NumDB >= 0 && f.NumDB <= 255 && f.NumDW >= 0;
}

// A neighbour passes when it differs from the candidate in page, area, block or word.
bool Differs(const RK512Item &n, const ItemFields &f)
{
    return n.Page != f.Page || n.Type != f.Type || n.NumDB != f.NumDB || n.NumDW != f.NumDW;
}

} // namespace

bool TV5EV512::ClearItems()
{
    {
        std::unique_lock<std::shared_mutex> g(ItemLock);
        if (Locked(*this))
            return false;
        Items.clear();
    }
    NotifyItemsChanged(); // a wait for an item that is gone ends
    return true;
}

int32_t AddItem(TV5EV512 &ch, const ItemFields &f)
{
    std::unique_lock<std::shared_mutex> g(ch.ItemLock);
    if (Locked(ch) || f.Page < 0 || f.Type < 0 || f.Type > 10 || f.NumDB < 0 || f.NumDW < 0)
        return -1;
    ch.Items.push_back(MakeItem(f));
    return static_cast<int32_t>(ch.Items.size() - 1);
}

bool InsertItem(TV5EV512 &ch, int32_t index, const ItemFields &f)
{
    std::unique_lock<std::shared_mutex> g(ch.ItemLock);
    if (Locked(ch) || !ValidForPlacement(f))
        return false;
    const int32_t count = ch.ItemCount();
    if (index < 0 || index > count)
        return false;
    if (index < count) {
        if (index > 0 && !Differs(*ch.Items[static_cast<size_t>(index - 1)], f))
            return false;
        if (!Differs(*ch.Items[static_cast<size_t>(index)], f))
            return false;
    }
    ch.Items.insert(ch.Items.begin() + index, MakeItem(f));
    g.unlock();
    ch.NotifyItemsChanged();
    return true;
}

bool DeleteItem(TV5EV512 &ch, int32_t index)
{
    std::unique_lock<std::shared_mutex> g(ch.ItemLock);
    if (Locked(ch) || index < 0 || index >= ch.ItemCount())
        return false;
    ch.Items.erase(ch.Items.begin() + index);
    g.unlock();
    ch.NotifyItemsChanged();
    return true;
}

bool GetItem(TV5EV512 &ch, int32_t index, ItemFields &out)
{
    std::unique_lock<std::shared_mutex> g(ch.ItemLock);
    if (Locked(ch) || index < 0 || index >= ch.ItemCount())
        return false;
    const RK512Item &it = *ch.Items[static_cast<size_t>(index)];
    out = ItemFields{it.Page, it.Type, it.NumDB, it.NumDW, it.ReadMode};
    return true;
}

bool SetItem(TV5EV512 &ch, int32_t index, const ItemFields &f)
{
    std::unique_lock<std::shared_mutex> g(ch.ItemLock);
    const int32_t count = ch.ItemCount();
    if (Locked(ch) || index < 0 || index >= count || !ValidForPlacement(f))
        return false;
    if (index >= 1 && !Differs(*ch.Items[static_cast<size_t>(index - 1)], f))
        return false;
    if (index < count - 1 && !Differs(*ch.Items[static_cast<size_t>(index + 1)], f))
        return false;
    RK512Item &it = *ch.Items[static_cast<size_t>(index)];
    it.Page = f.Page;
    it.Type = f.Type;
    it.NumDB = f.NumDB;
    it.NumDW = f.NumDW;
    it.ReadMode = StoredReadMode(f.ReadMode);
    return true;
}

int32_t ItemsCount(TV5EV512 &ch)
{
    ItemReadLock g(ch);
    return ch.ItemCount();
}

} // namespace sondrik
