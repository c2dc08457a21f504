// Start and stop of a channel's polling thread.
#include "channel/channel.h"
#include "items/poll_cycle.h"
#include "items/thread_manager.h"

#include <memory>

namespace sondrik {

bool TV5EV512::StartPolling()
{
    std::lock_guard<std::mutex> g(pollControl);
    // A port the client left open that a link reset could not reopen (or whose reopen a stop
    // ended) may poll: the polling thread reopens it first.
    if ((!LineOpen() && ClosedByClient) || Thread.load())
        return false;
    auto t = std::make_unique<TThreadManager>(&PollCycleEntry, this, Wake);
    t->Pause = true;
    t->PauseTime = 1;
    Thread.store(t.get(), std::memory_order_release);
    if (!t->Start(true)) { // no thread could be created: polling did not start
        Thread.store(nullptr, std::memory_order_release);
        return false;
    }
    t.release();
    return true;
}

bool TV5EV512::StopPolling()
{
    if (OnPollingThread(*this))
        return false; // from the client's function on the polling thread: it would wait for itself
    std::lock_guard<std::mutex> g(pollControl);
    return StopPollingLocked();
}

bool TV5EV512::StopPollingLocked()
{
    TThreadManager *t = Thread.load(std::memory_order_acquire);
    if (!t)
        return false;
    BeginStop(); // a reaction owed to the PLC goes out first
    delete t; // asks the thread to end and waits until it has
    Thread.store(nullptr, std::memory_order_release);
    EndInterrupt(StopFlag);
    return true;
}

void TV5EV512::WakePolling()
{
    Wake.Notify();
}

} // namespace sondrik
