#pragma once
#include <cstdint>

namespace sondrik {

// 32-bit millisecond tick counter from the monotonic clock; wraps after ~49.7 days.
uint32_t TickCount();

// Milliseconds from start to now, wrap-aware: now - start when now >= start, otherwise
// now + (2^32 - 1 - start), which is one less than the wrapped difference.
constexpr uint32_t ElapsedMs(uint32_t start, uint32_t now)
{
    return now >= start ? now - start : now + (UINT32_MAX - start);
}

void SleepMs(uint32_t ms);

} // namespace sondrik
