#pragma once
// Values as an S5 programmer reads them: timers KT value.base with the seconds, counters
// KZ, bytes with 2 hex digits, words with 4; and the JSON pieces of --json.
#include <string>

namespace rk512cli {

enum class Format {
    Auto, // timers KT, counters KZ, everything else decimal
    Dec,  // the raw value in decimal
    Kf,   // signed decimal: words -32768..32767, bytes -128..127
    Hex,  // bytes 0xHH, words 0xHHHH
    Bin,  // bits, a blank between bytes
    S5,   // KT, KZ, and KH for bytes and words
};

bool ParseFormat(const std::string &name, Format &out);
// The value of an operand of area type `type` as text.
std::string FormatValue(int type, int value, Format format);
// A JSON string literal of `s`.
std::string JsonString(const std::string &s);

} // namespace rk512cli
