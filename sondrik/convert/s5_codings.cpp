/*
 * Converts times, counts and plain integers to and from the S5 word codings. Times and counts
 * share a layout of three decimal digits in the low 12 bits; a time adds its base in bits 12 and
 * 13. Input out of range is clamped, not reported.
 */
#include "convert/s5_codings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>

namespace sondrik {

namespace {

// Needs 0..999, which both callers ensure by clamping first.
int32_t ToBcd3(int32_t n)
{
    return ((n / 100) << 8) | (((n / 10) % 10) << 4) | (n % 10);
}

// The three low nibbles taken as decimal digits, each nibble's value used unchanged.
int32_t Nibbles3(int32_t w)
{
    return (w & 0xF) + 10 * ((w >> 4) & 0xF) + 100 * ((w >> 8) & 0xF);
}

} // namespace

int32_t TimeToS5Time(double t)
{
    // A negative time (or NaN) has no S5TIME coding; it is taken as 0.
    if (!(t > 0.0))
        return 0;
    int32_t base;
    double scaled;
    // The finest base whose count fits wins, and the rest is truncated: 12.345 s is too long for
    // base 0, gives 123.45 in base 1 and is coded as 0x1123.
    if (t * 100.0 <= 999.0) {
        base = 0;
        scaled = t * 100.0;
    } else if (t * 10.0 <= 999.0) {
        base = 1;
        scaled = t * 10.0;
    } else if (t <= 999.0) {
        base = 2;
        scaled = t;
    } else if (t * 0.1 <= 999.0) {
        base = 3;
        scaled = t * 0.1;
    } else {
        base = 3;
        scaled = 999.0;
    }
    int32_t count = static_cast<int32_t>(std::trunc(scaled));
    if (count > 999)
        count = 999;
    return (base << 12) | ToBcd3(count);
}

double S5TimeToTime(int32_t word)
{
    const double digits = Nibbles3(word);
    switch ((word >> 12) & 3) {
    case 0: return digits / 100.0;
    case 1: return digits / 10.0;
    case 2: return digits;
    default: return digits * 10.0;
    }
}

int32_t CountToS5Count(int32_t count)
{
    // Only the low 16 bits count, taken as signed: 65535 becomes -1 and then 0.
    int32_t c = static_cast<int16_t>(count & 0xFFFF);
    if (c < 0)
        c = 0;
    if (c > 999)
        c = 999;
    return ToBcd3(c);
}

int32_t S5CountToCount(int32_t word)
{
    return Nibbles3(word);
}

int32_t DecimalToBCD(int32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    int64_t result = 0;
    // Stops at the first hex letter: 0x123 gives 123, but 0x1A2 gives 1.
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p)
        result = result * 10 + (*p - '0');
    return static_cast<int32_t>(result); // at most 8 digits: fits
}

int32_t BCDToDecimal(int32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    // 123 is read as hex 123, which is 291. From 80000000 up the result no longer fits and is
    // clamped.
    const long long parsed = std::strtoll(text, nullptr, 16);
    if (parsed > INT32_MAX)
        return INT32_MAX;
    if (parsed < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(parsed);
}

} // namespace sondrik
