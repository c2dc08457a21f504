#pragma once
// S5 time (S5TIME), counter and BCD codings.
#include <cstdint>

namespace sondrik {

int32_t TimeToS5Time(double seconds);
double S5TimeToTime(int32_t word);
int32_t CountToS5Count(int32_t count);
int32_t S5CountToCount(int32_t word);
// From a BCD coding to the plain value (hex digits read as decimal).
int32_t DecimalToBCD(int32_t value);
// From a plain value to its BCD coding (decimal digits read as hex).
int32_t BCDToDecimal(int32_t value);

} // namespace sondrik
