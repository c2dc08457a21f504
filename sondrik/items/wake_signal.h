#pragma once
// The wake-up signal between a channel's clients and its polling thread. It belongs to the
// channel, so a client can signal while the thread object is being stopped and freed.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sondrik {

class WakeSignal {
public:
    void Notify()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            signalled_ = true;
        }
        cv_.notify_all();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        signalled_ = false;
    }

    // Waits up to `ms` for a signal, or for `stop` to hold; true when signalled.
    template <typename Stop>
    bool WaitFor(uint32_t ms, Stop stop)
    {
        std::unique_lock<std::mutex> lk(lock_);
        cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return signalled_ || stop(); });
        return signalled_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

} // namespace sondrik
