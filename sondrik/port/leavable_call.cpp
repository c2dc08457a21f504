/*
 * Runs work on a detached thread and lets the caller stop waiting for it early. Run and the thread
 * share a Task by shared_ptr, so it lives until the last of them lets go. Raise reaches the
 * waiting Run through current_, and its flag turns later runs away until Clear.
 */
#include "port/leavable_call.h"

#include "platform/module_pin.h"

#include <thread>

namespace sondrik {

void LeaveSignal::Raise()
{
    std::lock_guard<std::mutex> g(lock_);
    raised_ = true;
    // Takes the task's lock inside lock_. Run never holds both at once, so the two cannot
    // deadlock.
    if (current_) {
        {
            std::lock_guard<std::mutex> t(current_->lock);
            current_->leave = true;
        }
        current_->done.notify_all();
    }
}

void LeaveSignal::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    raised_ = false;
}

bool LeaveSignal::Raised() const
{
    std::lock_guard<std::mutex> g(lock_);
    return raised_;
}

LeaveSignal::Outcome LeaveSignal::Run(std::function<void()> work, uint32_t timeoutMs)
{
    const auto task = std::make_shared<Task>();
    {
        std::lock_guard<std::mutex> g(lock_);
        // Test and publication share one lock: a Raise comes either before and is seen here, or
        // after and finds current_.
        if (raised_)
            return Outcome::Left;
        current_ = task;
    }
    try {
        std::thread([task, work = std::move(work)] {
            work();
            {
                std::lock_guard<std::mutex> t(task->lock);
                task->finished = true;
            }
            task->done.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> g(lock_);
        current_.reset();
        return Outcome::NoThread;
    }
    bool finished = false;
    bool left = false;
    {
        std::unique_lock<std::mutex> t(task->lock);
        task->done.wait_for(t, std::chrono::milliseconds(timeoutMs), [&] { return task->finished || task->leave; });
        finished = task->finished;
        left = task->leave;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        current_.reset();
    }
    // Tested before left: work that finished counts as Done even if Raise came too.
    if (finished)
        return Outcome::Done;
    // The thread runs on in the library's code after the caller has gone: the library must
    // not be unloaded under it.
    (void)PinLibrary();
    return left ? Outcome::Left : Outcome::Timeout;
}

} // namespace sondrik
