#include "items/thread_manager.h"

#include "platform/module_pin.h"
#include "platform/thread_priority.h"

#include <chrono>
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
    std::unique_lock<std::mutex> lk(startLock_);
    if (!startCv_.wait_for(lk, std::chrono::milliseconds(kStartWaitMs), [this] { return running_; }))
        (void)PinLibrary(); // polling still starts: the thread runs once it can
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
    bool running = false;
    {
        std::lock_guard<std::mutex> g(startLock_);
        running = running_;
    }
    if (!running || !done_.WaitFor(ms) || !done_.WaitExited(ms))
        return false;
    thread_.detach();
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
    {
        std::lock_guard<std::mutex> g(startLock_);
        running_ = true;
    }
    startCv_.notify_all();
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
        done_.SetAndExit();
    else
        done_.Set();
}

} // namespace sondrik
