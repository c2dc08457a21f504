#include "s5sim/line_io.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace s5sim::detail {

namespace {

// One character on an 8E1 line: start bit, 8 data bits, parity bit, stop bit.
constexpr int64_t kBitsPerChar = 11;
// When the line reports an error or a hang-up, reading is tried again after this pause
// instead of spinning on a descriptor that stays readable.
constexpr auto kBrokenLineRetry = std::chrono::milliseconds(100);
// Longest wait for the line to take more output.
constexpr int kWriteStallMs = 2000;

timespec ToTimespec(std::chrono::steady_clock::duration d)
{
    if (d < std::chrono::steady_clock::duration::zero())
        d = std::chrono::steady_clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

} // namespace

Line::Line(int fd, int wakeFd, uint32_t paceBaud, const std::atomic<bool> &stop,
           std::function<void(const uint8_t *, size_t)> onReceived)
    : fd_(fd), wakeFd_(wakeFd), stop_(stop), onReceived_(std::move(onReceived))
{
    if (paceBaud > 0)
        charTime_ = std::chrono::nanoseconds(kBitsPerChar * 1000000000LL / paceBaud);
}

int Line::waitFor(bool watchLine, const Clock::time_point *deadline, bool readable)
{
    for (;;) {
        if (stop_.load())
            throw StopRequested{};
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, static_cast<short>(readable ? POLLIN : POLLOUT), 0}};
        timespec ts{};
        timespec *tsp = nullptr;
        if (deadline) {
            auto now = Clock::now();
            if (now >= *deadline)
                return 0;
            ts = ToTimespec(*deadline - now);
            tsp = &ts;
        }
        int n = ppoll(fds, watchLine ? 2 : 1, tsp, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (n == 0)
            return 0;
        if (fds[0].revents & POLLIN) {
            uint64_t v = 0;
            (void)!::read(wakeFd_, &v, sizeof v);
            if (stop_.load())
                throw StopRequested{};
            return kWoken;
        }
        if (watchLine && fds[1].revents)
            return 1;
    }
}

void Line::waitUntil(Clock::time_point t)
{
    while (Clock::now() < t) {
        if (waitFor(false, &t) == 0)
            return;
    }
}

void Line::pause(uint32_t ms)
{
    waitUntil(Clock::now() + std::chrono::milliseconds(ms));
}

void Line::fill()
{
    uint8_t buf[512];
    for (;;) {
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r > 0) {
            lineBroken_ = false;
            onReceived_(buf, static_cast<size_t>(r));
            auto now = Clock::now();
            for (ssize_t i = 0; i < r; ++i) {
                // A character is complete one character time after the line became free
                // for it: after it was written, and after the one before it.
                Clock::time_point arrival = now;
                if (charTime_.count() > 0)
                    arrival = std::max(now, lastArrival_) + charTime_;
                lastArrival_ = arrival;
                in_.push_back({buf[i], arrival});
            }
            if (static_cast<size_t>(r) < sizeof buf)
                return;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of file or an error (hang-up, device gone): nothing to read now.
        lineBroken_ = true;
        return;
    }
}

int Line::readByte(int timeoutMs, bool returnOnWake)
{
    Clock::time_point deadline{};
    if (timeoutMs >= 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (in_.empty())
            fill();
        if (!in_.empty()) {
            Rx rx = in_.front();
            in_.pop_front();
            if (charTime_.count() > 0)
                waitUntil(rx.arrival);
            lastTaken_ = rx.arrival;
            return rx.byte;
        }
        if (lineBroken_) {
            // Do not spin on a line that keeps reporting a hang-up: look again a little later.
            auto retry = Clock::now() + kBrokenLineRetry;
            if (timeoutMs >= 0 && deadline < retry)
                retry = deadline;
            int w = waitFor(false, &retry);
            lineBroken_ = false;
            if (w == kWoken && returnOnWake)
                return kWoken;
            if (timeoutMs >= 0 && Clock::now() >= deadline)
                return kTimeout;
            continue;
        }
        int w = waitFor(true, timeoutMs >= 0 ? &deadline : nullptr);
        if (w == 0)
            return kTimeout;
        if (w == kWoken && returnOnWake)
            return kWoken;
    }
}

void Line::unread(uint8_t b)
{
    in_.push_front({b, Clock::now()});
}

bool Line::inputPending()
{
    if (in_.empty())
        fill();
    return !in_.empty();
}

bool Line::writeRaw(const uint8_t *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd_, p + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        auto deadline = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
        int w;
        do {
            w = waitFor(true, &deadline, false);
        } while (w == kWoken);
        if (w == 0)
            return false;
    }
    return true;
}

bool Line::write(const std::vector<uint8_t> &bytes)
{
    if (charTime_.count() == 0)
        return writeRaw(bytes.data(), bytes.size());
    // The characters of one write follow each other on the line without gaps: each is due
    // one character time after the one before, however late the wait for that one ended.
    // An answer starts as soon as the line is free: right after the character it answers
    // or the last one sent, not when this thread happened to wake up for it. Only a real
    // pause (a character time or more, e.g. an injected delay) starts it from now.
    const auto now = Clock::now();
    auto due = std::max(lastSent_, lastTaken_);
    if (now - due >= charTime_)
        due = now;
    for (uint8_t b : bytes) {
        // The partner has a character once all of its bits have gone over the line.
        due += charTime_;
        waitUntil(due);
        lastSent_ = due;
        if (!writeRaw(&b, 1))
            return false;
    }
    return true;
}

} // namespace s5sim::detail
