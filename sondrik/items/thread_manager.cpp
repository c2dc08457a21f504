#include "items/thread_manager.h"

#include "platform/thread_priority.h"

#include <chrono>

namespace sondrik {

TThreadManager::TThreadManager(CycleFn onCycle, void *context) : onCycle_(onCycle), context_(context) {}

TThreadManager::~TThreadManager()
{
    Terminate();
    if (thread_.joinable())
        thread_.join();
}

void TThreadManager::Start(bool raisePriority)
{
    thread_ = std::thread([this, raisePriority] { Execute(raisePriority); });
}

void TThreadManager::Terminate()
{
    terminated_.store(true, std::memory_order_release);
    Wake();
}

void TThreadManager::Wake()
{
    {
        std::lock_guard<std::mutex> g(wakeLock_);
        woken_ = true;
    }
    wakeCv_.notify_all();
}

bool TThreadManager::RunCycle()
{
    if (!onCycle_)
        return false;
    try {
        return onCycle_(context_);
    } catch (...) {
        return true; // the next cycle runs as usual
    }
}

void TThreadManager::Execute(bool raisePriority)
{
    if (raisePriority)
        (void)RaiseCurrentThreadPriority(); // may be refused without privileges
    do {
        {
            std::lock_guard<std::mutex> g(wakeLock_);
            woken_ = false;
        }
        const bool busy = RunCycle();
        if (Terminated())
            break;
        std::unique_lock<std::mutex> lk(wakeLock_);
        if (busy) {
            if (Pause)
                wakeCv_.wait_for(lk, std::chrono::milliseconds(PauseTime), [this] { return Terminated(); });
        } else {
            // Nothing was due: sleep until a client request (or the idle limit) instead of
            // cycling every millisecond. A request made during the cycle has set woken_.
            wakeCv_.wait_for(lk, std::chrono::milliseconds(IdleWaitLimit), [this] { return woken_; });
        }
    } while (Repeat && !Terminated());
}

} // namespace sondrik
