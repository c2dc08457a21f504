#pragma once
// The line trace of a channel: a client's function that sees every chunk of bytes the
// channel sends and receives, called on the thread doing the I/O.
#include "sondrik.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sondrik {

class LineTrace {
public:
    static constexpr int kReceived = 0;
    static constexpr int kSent = 1;

    // Installs `proc` (null removes it). When it returns, a call of the previous function
    // running on another thread has ended and no new one starts; called from inside the
    // trace function itself it does not wait for that call.
    void Set(short channel, RK512TraceProc proc, void *user);

    // Off: one atomic load.
    void Emit(int direction, const uint8_t *data, size_t count)
    {
        if (on_.load(std::memory_order_acquire) && count > 0)
            Call(direction, data, count);
    }

    // A function is installed.
    bool Installed() const { return on_.load(std::memory_order_acquire); }

    // True on the thread that is running this channel's trace function right now. That
    // thread holds the channel's item table lock for its exchange; the item getters read
    // under that hold instead of locking again, so the function may call them.
    bool CalledFromTrace() const { return current_ == this; }

private:
    void Call(int direction, const uint8_t *data, size_t count);

    static thread_local const LineTrace *current_;

    std::atomic<bool> on_{false};
    std::mutex lock_; // guards the fields below; never held while the function runs
    std::condition_variable idle_;
    short channel_ = 0;
    RK512TraceProc proc_ = nullptr;
    void *user_ = nullptr;
    int running_ = 0;
    std::thread::id runner_;
};

} // namespace sondrik
