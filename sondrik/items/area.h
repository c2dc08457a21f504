#pragma once
// Value widths of the PLC areas as the item table sees them.
#include <cstdint>

namespace sondrik {

// Word operands: data words, timers, counters, and the byte-addressed input, output,
// flag and periphery words (codes 6 to 10). Every other code is a byte operand.
constexpr bool IsWordArea(int32_t type)
{
    return type == 0 || type == 4 || type == 5 || (type >= 6 && type <= 10);
}

// Mask of the bits an item can carry (bit and mask operations, WaitWriteValue).
constexpr int32_t WidthMask(int32_t type)
{
    return IsWordArea(type) ? 0xFFFF : 0xFF;
}

// Mask applied by SetValue: a timer word keeps its time base and three BCD digits
// (bits 0-13), a counter word its three BCD digits (bits 0-11).
constexpr int32_t ValueMask(int32_t type)
{
    if (type == 4)
        return 0x3FFF;
    if (type == 5)
        return 0x0FFF;
    return WidthMask(type);
}

constexpr int32_t BitCount(int32_t type)
{
    return IsWordArea(type) ? 16 : 8;
}

} // namespace sondrik
