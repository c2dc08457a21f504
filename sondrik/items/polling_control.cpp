// Start and stop of a channel's polling thread.
#include "channel/channel.h"
#include "items/poll_cycle.h"
#include "items/thread_manager.h"

namespace sondrik {

bool TV5EV512::StopRequested() const
{
    return StopFlag.load(std::memory_order_acquire) && Thread.load(std::memory_order_acquire) != nullptr;
}

bool TV5EV512::StartPolling()
{
    std::lock_guard<std::mutex> g(pollControl);
    if (!Port.IsOpen() || Thread.load())
        return false;
    auto *t = new TThreadManager(&PollCycleEntry, this, Wake);
    t->Pause = true;
    t->PauseTime = 1;
    Thread.store(t, std::memory_order_release);
    t->Start(true);
    return true;
}

bool TV5EV512::StopPolling()
{
    std::lock_guard<std::mutex> g(pollControl);
    TThreadManager *t = Thread.load(std::memory_order_acquire);
    if (!t)
        return false;
    StopFlag.store(true, std::memory_order_release);
    delete t; // asks the thread to end and waits until it has
    Thread.store(nullptr, std::memory_order_release);
    StopFlag.store(false, std::memory_order_release);
    return true;
}

void TV5EV512::WakePolling()
{
    Wake.Notify();
}

} // namespace sondrik
