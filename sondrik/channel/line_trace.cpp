#include "channel/line_trace.h"

#include <climits>

namespace sondrik {

thread_local const LineTrace *LineTrace::current_ = nullptr;

void LineTrace::Set(short channel, RK512TraceProc proc, void *user)
{
    std::unique_lock<std::mutex> g(lock_);
    channel_ = channel;
    proc_ = proc;
    user_ = user;
    on_.store(proc != nullptr, std::memory_order_release);
    // The caller may free what the old function uses once this returns: let a call in
    // progress end first, unless it is the caller's own.
    idle_.wait(g, [&] { return running_ == 0 || (running_ == 1 && runner_ == std::this_thread::get_id()); });
}

void LineTrace::Call(int direction, const uint8_t *data, size_t count)
{
    RK512TraceProc proc;
    void *user;
    short channel;
    {
        std::lock_guard<std::mutex> g(lock_);
        proc = proc_;
        user = user_;
        channel = channel_;
        if (!proc)
            return;
        ++running_;
        runner_ = std::this_thread::get_id();
    }
    // Chunks are telegrams or parts of them; a chunk beyond INT_MAX goes out in pieces.
    const LineTrace *outer = current_;
    current_ = this;
    while (count > 0) {
        const int n = count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        try {
            proc(channel, direction, data, n, user);
        } catch (...) {
            // A client function that throws must not take the I/O down with it.
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    current_ = outer;
    {
        std::lock_guard<std::mutex> g(lock_);
        --running_;
    }
    idle_.notify_all();
}

} // namespace sondrik
