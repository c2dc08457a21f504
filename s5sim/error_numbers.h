#pragma once
// The RK 512 error numbers of the reaction telegram that the simulator sends and meets.
#include <cstdint>

namespace s5sim::detail {

constexpr uint8_t kErrBlockMissing = 0x0A;
constexpr uint8_t kErrOutOfRange = 0x0C;
constexpr uint8_t kErrUnknownArea = 0x10;
constexpr uint8_t kErrUnknownCommand = 0x16;
constexpr uint8_t kErrCoordFlag = 0x2A; // met in reactions to jobs of its own
constexpr uint8_t kErrWrongLength = 0x34;
constexpr uint8_t kErrSequence = 0x36;

} // namespace s5sim::detail
