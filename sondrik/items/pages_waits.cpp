#include "items/pages_waits.h"

#include "items/area.h"
#include "platform/ticks.h"

#include <algorithm>
#include <chrono>

namespace sondrik {

namespace {

enum class Check { Done, Again, Gone };

// Every change that can end a wait wakes it (a telegram's items, a client's change of item
// states, the active page or the item table, the channel's end); looking again this often
// besides is only a safety net, cheap for a gateway of many PLCs that sleep in waits.
constexpr uint32_t kWaitRecheckMs = 250;

// Checks under the shared lock right away, then each time the polling thread has changed
// items (and at least every kWaitRecheckMs) until the condition holds, the time-out has
// passed or the channel ends. `check` answers Gone when the item disappeared.
template <typename F>
bool WaitFor(TV5EV512 &ch, uint32_t timeoutMs, F &&check)
{
    const uint32_t start = TickCount();
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> g(ch.ItemsChangedLock);
            seen = ch.ItemsChangedCount;
        }
        Check c;
        {
            std::shared_lock<std::shared_mutex> g(ch.ItemLock);
            std::lock_guard<std::mutex> d(ch.ItemDataLock);
            c = check();
        }
        if (c == Check::Done)
            return true;
        const uint32_t elapsed = ElapsedMs(start, TickCount());
        if (c == Check::Gone || ch.Ending.load() || elapsed >= timeoutMs)
            return false;
        std::unique_lock<std::mutex> g(ch.ItemsChangedLock);
        ch.ItemsChanged.wait_for(g, std::chrono::milliseconds(std::min(timeoutMs - elapsed, kWaitRecheckMs)),
                                 [&] { return ch.ItemsChangedCount != seen; });
    }
}

bool Polled(const TV5EV512 &ch, const RK512Item &it)
{
    return it.Page == 0 || it.Page == ch.ActivePage.load();
}

int32_t CountPage(const TV5EV512 &ch, int32_t page, bool (*pred)(const RK512Item &))
{
    int32_t n = 0;
    for (const auto &it : ch.Items)
        if (it->Page == page && pred(*it))
            ++n;
    return n;
}

} // namespace

bool SetActivePage(TV5EV512 &ch, int32_t page)
{
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (page < 0)
            return false;
        ch.ActivePage = page;
    }
    ch.WakePolling();
    ch.NotifyItemsChanged(); // a wait for the page's items counts another page now
    return true;
}

bool WaitPageRead(TV5EV512 &ch, uint32_t timeoutMs)
{
    int32_t n = 0;
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (ch.Items.empty())
            return false;
        const int32_t page = ch.ActivePage.load();
        for (auto &it : ch.Items) {
            if (it->Page != page)
                continue;
            ++n;
            if (it->ReadMode != ReadModeOff && it->State != StateWriteRequested) {
                it->OldState = it->State;
                it->State = StateReadRequested;
            }
        }
    }
    ch.WakePolling();
    return WaitFor(ch, timeoutMs, [&] {
        const int32_t m = CountPage(ch, ch.ActivePage.load(), [](const RK512Item &it) { return it.State == StateRead; });
        return m == n ? Check::Done : Check::Again;
    });
}

bool WaitPageWrite(TV5EV512 &ch, uint32_t timeoutMs)
{
    int32_t n = 0;
    {
        std::shared_lock<std::shared_mutex> g(ch.ItemLock);
        if (ch.Items.empty())
            return false;
        n = CountPage(ch, ch.ActivePage.load(), [](const RK512Item &) { return true; });
    }
    return WaitFor(ch, timeoutMs, [&] {
        const int32_t m =
            CountPage(ch, ch.ActivePage.load(), [](const RK512Item &it) { return it.State != StateWriteRequested; });
        return m == n ? Check::Done : Check::Again;
    });
}

int32_t WaitReadValue(TV5EV512 &ch, int32_t index, uint32_t timeoutMs)
{
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (index < 0 || index >= ch.ItemCount())
            return -1;
        RK512Item &it = *ch.Items[static_cast<size_t>(index)];
        if (!Polled(ch, it))
            return -1;
        if (it.ReadMode != ReadModeOff && it.State != StateWriteRequested) {
            it.OldState = it.State;
            it.State = StateReadRequested;
        }
    }
    ch.WakePolling();
    int32_t value = -1;
    const bool ok = WaitFor(ch, timeoutMs, [&] {
        if (index >= ch.ItemCount())
            return Check::Gone;
        const RK512Item &it = *ch.Items[static_cast<size_t>(index)];
        if (it.State != StateRead)
            return Check::Again;
        value = it.Value;
        return Check::Done;
    });
    return ok ? value : -1;
}

bool WaitWriteValue(TV5EV512 &ch, int32_t index, int32_t value, uint32_t timeoutMs)
{
    {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        if (index < 0 || index >= ch.ItemCount())
            return false;
        RK512Item &it = *ch.Items[static_cast<size_t>(index)];
        if (!Polled(ch, it))
            return false;
        it.NewValue = value & WidthMask(it.Type);
        it.OldState = it.State;
        it.State = StateWriteRequested;
    }
    ch.WakePolling();
    return WaitFor(ch, timeoutMs, [&] {
        if (index >= ch.ItemCount())
            return Check::Gone;
        return ch.Items[static_cast<size_t>(index)]->State != StateWriteRequested ? Check::Done : Check::Again;
    });
}

} // namespace sondrik
