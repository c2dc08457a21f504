#include "channel/channel_table.h"

#include "items/thread_manager.h"

#include <array>
#include <atomic>
#include <mutex>

namespace sondrik {

namespace {

// Created when the library is loaded, destroyed when it is unloaded; each channel's
// destructor stops its polling, closes its port and frees its items.
struct ChannelTable {
    std::array<TV5EV512, kChannelCount> channels;
};

// Longest wait for one polling thread to leave its loop while the library is unloaded.
constexpr uint32_t kUnloadThreadEndMs = 15000;

std::atomic<ChannelTable *> g_table{nullptr};

// The table follows the library's static lifetime unless ReleaseChannelTable took it first.
// Without memory for the table the library still loads, and every channel call reports
// its failure value, rather than ending the host process at load.
ChannelTable *MakeTable() noexcept
{
    try {
        return new ChannelTable;
    } catch (...) {
        return nullptr;
    }
}

struct TableLifetime {
    TableLifetime() { g_table.store(MakeTable(), std::memory_order_release); }
    ~TableLifetime() { delete g_table.exchange(nullptr, std::memory_order_acq_rel); }
} g_lifetime;

// Ends the channel's polling thread without joining it. False when it did not leave its
// loop in time; the channel must then stay as it is.
bool EndPollingDetached(TV5EV512 &ch)
{
    std::lock_guard<std::mutex> g(ch.pollControl);
    TThreadManager *t = ch.Thread.load(std::memory_order_acquire);
    if (!t)
        return true;
    ch.BeginInterrupt(ch.StopFlag); // its exchange ends at once
    if (!t->EndDetached(kUnloadThreadEndMs))
        return false;
    delete t;
    ch.Thread.store(nullptr, std::memory_order_release);
    ch.EndInterrupt(ch.StopFlag);
    return true;
}

// The same for the listener that serves the PLC's jobs.
bool EndServingDetached(TV5EV512 &ch)
{
    std::lock_guard<std::mutex> g(ch.serveControl);
    TThreadManager *t = ch.ServeThread.load(std::memory_order_acquire);
    if (!t)
        return true;
    ch.Turns.SetStop(ch.Port, true);
    ch.BeginInterrupt(ch.StopFlag); // a job being served ends at once
    if (!t->EndDetached(kUnloadThreadEndMs))
        return false;
    delete t;
    ch.ServeThread.store(nullptr, std::memory_order_release);
    ch.EndInterrupt(ch.StopFlag);
    return true;
}

} // namespace

TV5EV512 *FindChannel(int channel)
{
    ChannelTable *table = g_table.load(std::memory_order_acquire);
    if (channel < 0 || channel >= kChannelCount || !table)
        return nullptr;
    return &table->channels[static_cast<size_t>(channel)];
}

bool ReleaseChannelTable(bool processExiting)
{
    ChannelTable *table = g_table.exchange(nullptr, std::memory_order_acq_rel);
    if (!table || processExiting)
        return true; // the other threads are gone already; the memory goes with the process
    bool allEnded = true;
    for (TV5EV512 &ch : table->channels)
        allEnded = EndPollingDetached(ch) && EndServingDetached(ch) && allEnded;
    if (allEnded)
        delete table; // closes the ports and frees the items; no thread is left to join
    // Otherwise a thread still runs on the table: it is kept rather than freed under it.
    return allEnded;
}

} // namespace sondrik
