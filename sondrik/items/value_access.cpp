#include "items/value_access.h"

#include "items/area.h"

namespace sondrik {

namespace {

// Runs `change` on the item under the exclusive lock; false for a bad index or when
// `change` refuses. A stored request wakes an idle polling thread.
template <typename F>
bool ChangeItem(TV5EV512 &ch, int32_t index, F &&change)
{
    bool changed = false;
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (index < 0 || index >= ch.ItemCount())
            return false;
        changed = change(*ch.Items[static_cast<size_t>(index)]);
    }
    if (changed) {
        ch.WakePolling();
        ch.NotifyItemsChanged(); // a state set by the client may end a wait
    }
    return changed;
}

void RequestWrite(RK512Item &it, int32_t newValue)
{
    it.NewValue = newValue;
    it.OldState = it.State;
    it.State = StateWriteRequested;
}

} // namespace

int32_t CurrentValue(const RK512Item &item)
{
    return (item.State == StateWriteRequested || item.State == StateWritten) ? item.NewValue : item.Value;
}

bool SetValue(TV5EV512 &ch, int32_t index, int32_t value)
{
    return ChangeItem(ch, index, [&](RK512Item &it) {
        RequestWrite(it, value & ValueMask(it.Type));
        return true;
    });
}

bool SetValues(TV5EV512 &ch, int32_t first, int32_t count, const int32_t *values)
{
    if (count < 1 || !values)
        return false;
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (first < 0 || first > ch.ItemCount() - count)
            return false;
        for (int32_t i = 0; i < count; ++i) {
            RK512Item &it = *ch.Items[static_cast<size_t>(first + i)];
            RequestWrite(it, values[i] & ValueMask(it.Type));
        }
    }
    ch.WakePolling();
    return true;
}

bool SetStates(TV5EV512 &ch, int32_t first, int32_t count, int32_t state)
{
    if (count < 1 || state < 0 || state > 3)
        return false;
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (first < 0 || first > ch.ItemCount() - count)
            return false;
        for (int32_t i = 0; i < count; ++i) {
            RK512Item &it = *ch.Items[static_cast<size_t>(first + i)];
            it.OldState = it.State;
            it.State = state;
        }
    }
    ch.WakePolling();
    ch.NotifyItemsChanged();
    return true;
}

bool GetValues(TV5EV512 &ch, int32_t first, int32_t count, int32_t *values)
{
    if (count < 1 || !values)
        return false;
    ItemReadLock g(ch);
    std::lock_guard<std::mutex> d(ch.ItemDataLock);
    if (first < 0 || first > ch.ItemCount() - count)
        return false;
    for (int32_t i = 0; i < count; ++i)
        values[i] = CurrentValue(*ch.Items[static_cast<size_t>(first + i)]);
    return true;
}

bool SetState(TV5EV512 &ch, int32_t index, int32_t state)
{
    if (state < 0 || state > 3)
        return false;
    return ChangeItem(ch, index, [&](RK512Item &it) {
        it.OldState = it.State;
        it.State = state;
        return true;
    });
}

bool SetReadMode(TV5EV512 &ch, int32_t index, int32_t mode)
{
    if (mode < 0 || mode > 2)
        return false;
    return ChangeItem(ch, index, [&](RK512Item &it) {
        it.ReadMode = mode;
        return true;
    });
}

bool SetBit(TV5EV512 &ch, int32_t index, int32_t bit, bool on)
{
    return ChangeItem(ch, index, [&](RK512Item &it) {
        if (bit < 0 || bit >= BitCount(it.Type))
            return false;
        const int32_t mask = 1 << bit;
        const int32_t cur = CurrentValue(it);
        RequestWrite(it, (on ? (cur | mask) : (cur & ~mask)) & WidthMask(it.Type));
        return true;
    });
}

bool SetOrMask(TV5EV512 &ch, int32_t index, int32_t mask)
{
    return ChangeItem(ch, index, [&](RK512Item &it) {
        RequestWrite(it, (CurrentValue(it) | mask) & WidthMask(it.Type));
        return true;
    });
}

bool SetAndMask(TV5EV512 &ch, int32_t index, int32_t mask)
{
    return ChangeItem(ch, index, [&](RK512Item &it) {
        RequestWrite(it, CurrentValue(it) & mask & WidthMask(it.Type));
        return true;
    });
}

std::optional<int32_t> GetField(TV5EV512 &ch, int32_t index, ItemField field)
{
    ItemReadLock g(ch);
    std::lock_guard<std::mutex> d(ch.ItemDataLock);
    if (index < 0 || index >= ch.ItemCount())
        return std::nullopt;
    const RK512Item &it = *ch.Items[static_cast<size_t>(index)];
    switch (field) {
    case ItemField::Value: return CurrentValue(it);
    case ItemField::ValueReadable:
        if (it.State != StateRead)
            return std::nullopt;
        return it.Value;
    case ItemField::ReadValue: return it.Value;
    case ItemField::WriteValue: return it.NewValue;
    case ItemField::State: return it.State;
    case ItemField::ReadMode: return it.ReadMode;
    case ItemField::Error: return it.Error;
    case ItemField::Type: return it.Type;
    case ItemField::NumDB: return it.NumDB;
    case ItemField::NumDW: return it.NumDW;
    case ItemField::Page: return it.Page;
    }
    return std::nullopt;
}

std::optional<bool> GetBit(TV5EV512 &ch, int32_t index, int32_t bit, bool readable)
{
    ItemReadLock g(ch);
    std::lock_guard<std::mutex> d(ch.ItemDataLock);
    if (index < 0 || index >= ch.ItemCount())
        return std::nullopt;
    const RK512Item &it = *ch.Items[static_cast<size_t>(index)];
    if (bit < 0 || bit >= BitCount(it.Type))
        return std::nullopt;
    if (readable && it.State != StateRead)
        return std::nullopt;
    const int32_t v = readable ? it.Value : CurrentValue(it);
    return ((v >> bit) & 1) != 0;
}

} // namespace sondrik
