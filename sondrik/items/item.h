#pragma once
#include <cstdint>

namespace sondrik {

// Item states.
enum : int32_t { StateNone = 0, StateRead = 1, StateReadRequested = 2, StateWriteRequested = 3, StateWritten = 4 };
// Read modes.
enum : int32_t { ReadModeOff = 0, ReadModeOnRequest = 1, ReadModeCyclic = 2 };

// One operand of a channel's item table.
struct RK512Item {
    int32_t Page = 0;
    int32_t Type = 0;
    int32_t NumDB = 0;
    int32_t NumDW = 0;
    int32_t OldValue = 0;
    int32_t Value = 0;
    int32_t NewValue = 0;
    int32_t OldState = 0;
    int32_t State = 0;
    int32_t ReadMode = 0;
    int32_t Events = 0;
    int32_t Error = 0;
    // Back-off of a read the PLC keeps refusing (polling thread only): the number of
    // refusals in a row, and the tick of the last one.
    int32_t Refusals = 0;
    uint32_t RefusedAt = 0;
};

} // namespace sondrik
