#pragma once
// Numbers in the edits of both programs, read and written the same way on every toolkit.
#include <string>
#include <string_view>

namespace formkit {

// Integer in an edit: leading white space skipped, an optional sign, then decimal digits
// up to the first other character; no digits gives 0. Values beyond 32 bits saturate.
int ReadInteger(std::string_view text);

// Decimal floating-point number in an edit: leading white space skipped, optional sign,
// digits, an optional "." and fraction, an optional exponent, read up to the first
// character that does not fit; no number gives 0.
double ReadFloat(std::string_view text);

// "%0.02f", independent of the locale.
std::string SecondsText(double seconds);

} // namespace formkit
