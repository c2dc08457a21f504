#pragma once
// The simulator's side of the serial line: byte-wise reception with time-outs, writing, and
// optional pacing of both directions as on a real line. Every wait also watches a wake-up
// descriptor, so that a stop request ends it at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace s5sim::detail {

// Thrown out of any wait when the simulator is asked to stop.
struct StopRequested {};

class Line {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kTimeout = -1; // no byte within the time-out
    static constexpr int kWoken = -2;   // woken up without a stop request

    // fd: the line (non-blocking). wakeFd: an eventfd that stop and fault injection signal.
    // onReceived: called for every byte as it is read from the line.
    Line(int fd, int wakeFd, uint32_t paceBaud, const std::atomic<bool> &stop,
         std::function<void(const uint8_t *, size_t)> onReceived);

    // The next byte (0..255), kTimeout, or kWoken when returnOnWake is set. A negative
    // timeout waits without limit (until a byte, a wake-up or a stop).
    int readByte(int timeoutMs, bool returnOnWake = false);
    // Puts a byte back in front of the input, for the next readByte.
    void unread(uint8_t b);
    // Whether input is waiting (buffered or readable), without blocking.
    bool inputPending();
    // Writes all bytes (paced when pacing is on). False when the line does not take them.
    bool write(const std::vector<uint8_t> &bytes);
    // Waits `ms` milliseconds (a stop request ends it).
    void pause(uint32_t ms);

private:
    struct Rx {
        uint8_t byte;
        Clock::time_point arrival;
    };
    // Waits for the line (if watchLine) or the wake-up until the deadline (none: forever).
    // Returns 1 line readable, 0 deadline passed, kWoken woken. Throws on stop.
    int waitFor(bool watchLine, const Clock::time_point *deadline, bool readable = true);
    void fill();          // reads what the line holds into the buffer
    void waitUntil(Clock::time_point t); // stop-aware sleep
    bool writeRaw(const uint8_t *p, size_t n);

    int fd_;
    int wakeFd_;
    Clock::duration charTime_{};
    const std::atomic<bool> &stop_;
    std::function<void(const uint8_t *, size_t)> onReceived_;
    std::deque<Rx> in_;
    Clock::time_point lastArrival_{};
    Clock::time_point lastSent_{};  // when the last character written is complete at the partner
    Clock::time_point lastTaken_{}; // when the last character taken from the input was complete
    bool lineBroken_ = false;
};

} // namespace s5sim::detail
