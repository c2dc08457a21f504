#pragma once
// How long a close waits for queued output to reach the line.
#include <cstdint>

namespace sondrik {

// Milliseconds that `queued` characters take on the line at `charMicros` each.
constexpr uint32_t LineTimeMs(uint32_t queued, uint32_t charMicros)
{
    return static_cast<uint32_t>(uint64_t{queued} * charMicros / 1000);
}

// The longest a close waits for `queued` characters to go out: their time on the line
// plus a margin for the driver and the scheduler. Output still queued then is held by
// flow control and is discarded.
constexpr uint32_t DrainWaitMs(uint32_t queued, uint32_t charMicros)
{
    constexpr uint32_t kMarginMs = 50;
    return LineTimeMs(queued, charMicros) + kMarginMs;
}

} // namespace sondrik
