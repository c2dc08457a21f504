#include "items/thread_manager.h"

#include "platform/thread_priority.h"

#include <system_error>


namespace sondrik {

TThreadManager::TThreadManager(CycleFn onCycle, void *context, WakeSignal &wake)
    : onCycle_(onCycle), context_(context), wake_(wake)
{
}

TThreadManager::~TThreadManager()
{
    Terminate();
    if (thread_.joinable())
        thread_.join();
}

std::atomic<bool> TThreadManager::FailNextStart{false};

bool TThreadManager::Start(bool raisePriority)
{
    if (FailNextStart.exchange(false))
        return false;
    try {
        thread_ = std::thread([this, raisePriority] { Execute(raisePriority); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void TThreadManager::Terminate()
{
    terminated_.store(true, std::memory_order_release);
    wake_.Notify();
}

bool TThreadManager::EndDetached(uint32_t ms)
{
    if (!thread_.joinable())
        return true;
    abandoned_.store(true, std::memory_order_release);
    Terminate();
    if (!done_.WaitFor(ms))
        return false;
    thread_.detach();
    done_.EndParked();
    return true;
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
    const auto stopping = [this] { return Terminated(); };
    do {
        wake_.Clear();
        const bool busy = RunCycle();
        if (Terminated())
            break;
        if (busy) {
            if (Pause)
                wake_.WaitFor(PauseTime, stopping);
        } else {
            // Nothing was due: sleep until a client request (or the idle limit) instead of
            // cycling every millisecond. A request made during the cycle is already signalled.
            wake_.WaitFor(IdleWaitLimit, stopping);
        }
    } while (Repeat && !Terminated());
    // Nothing of this object is touched after this.
    if (abandoned_.load(std::memory_order_acquire))
        done_.SetAndPark();
    else
        done_.Set();
}

} // namespace sondrik
