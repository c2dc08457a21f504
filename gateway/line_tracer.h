#pragma once
// A PLC's line trace while the gateway runs: the library's trace procedure feeds a decoder
// per direction; the decoded lines wait here for the worker to publish them (at most
// kLinesPerSecond a second, the rest counted as dropped) and the latest stay for the page.
#include "plc_state.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace rk512cli {
class TelegramDecoder;
}

namespace gateway {

class LineTracer {
public:
    static constexpr int kLinesPerSecond = 100;
    static constexpr size_t kRecent = 40;

    LineTracer(short channel, bool blockCheck);
    ~LineTracer();
    LineTracer(const LineTracer &) = delete;
    LineTracer &operator=(const LineTracer &) = delete;

    // Trace until `until` (time_point::max(): for good); from any thread, taken up by apply().
    void request(std::chrono::steady_clock::time_point until);
    // From the worker's loop: installs or removes the library's procedure as asked and as
    // the time runs out. Returns whether the trace runs.
    bool apply();
    void remove(); // at the worker's stop: the channel may serve another PLC next
    // The lines not yet taken, and how many were dropped over the rate since the last call.
    std::vector<TraceLine> take(long long &dropped);
    std::deque<TraceLine> recent() const;

private:
    static void RK512_CALL onChunk(short channel, int direction, const unsigned char *data, int count, void *user);
    void chunk(int direction, const unsigned char *data, int count);

    short channel_;
    mutable std::mutex mutex_;
    std::unique_ptr<rk512cli::TelegramDecoder> sent_, received_;
    std::chrono::steady_clock::time_point until_{}; // epoch: off
    bool installed_ = false;
    std::vector<TraceLine> pending_;
    std::deque<TraceLine> recent_;
    std::chrono::steady_clock::time_point windowStart_{};
    int windowLines_ = 0;
    long long dropped_ = 0;
};

} // namespace gateway
