#pragma once
// Turns on a channel's port between its jobs and the listener that serves the PLC's jobs
// while the channel is idle. The listener waits on the line holding the port; a thread
// that wants the port says so, which ends the listener's wait at once, and the listener
// lets it have the port before it waits again.
#include "port/comm_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sondrik {

class PortTurns {
public:
    // A thread is about to take the port lock: a listener waiting on the line is woken.
    void Want(TCommPort &port)
    {
        wanted_.fetch_add(1);
        std::lock_guard<std::mutex> g(lock_);
        if (waiting_) {
            waiting_ = false;
            port.Interrupt();
        }
    }
    // It has the port lock now.
    void Got()
    {
        if (wanted_.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> g(lock_);
            none_.notify_all();
        }
    }
    bool Wanted() const { return wanted_.load() > 0; }

    // The listener is to end (or may run again): its waits end at once.
    void SetStop(TCommPort &port, bool stop)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = stop;
            if (stop && waiting_) {
                waiting_ = false;
                port.Interrupt();
            }
        }
        none_.notify_all();
    }
    bool Stopping() const { return stop_.load(); }

    // The listener, holding the port lock: true when it may wait on the line (nobody wants
    // the port); EndWait after the wait. The wake-up it may have had is then to be cleared.
    bool BeginWait()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (wanted_.load() > 0 || stop_.load())
            return false;
        waiting_ = true;
        return true;
    }
    void EndWait()
    {
        std::lock_guard<std::mutex> g(lock_);
        waiting_ = false;
    }
    // The listener, without the port lock: waits up to `ms` until nobody wants the port.
    void AwaitNoneWanted(uint32_t ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        none_.wait_for(g, std::chrono::milliseconds(ms), [this] { return wanted_.load() == 0 || stop_.load(); });
    }

private:
    std::atomic<int> wanted_{0};
    std::mutex lock_;
    std::condition_variable none_;
    bool waiting_ = false;
    std::atomic<bool> stop_{false};
};

} // namespace sondrik
