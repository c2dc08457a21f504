#include "number_text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace formkit {
namespace {

bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Skips leading white space and one optional sign; returns where the digits start.
size_t SkipSpaceAndSign(std::string_view text, bool &negative)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && IsSpace(text[i]))
        ++i;
    negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

} // namespace

int ReadInteger(std::string_view text)
{
    const size_t n = text.size();
    bool negative = false;
    size_t i = SkipSpaceAndSign(text, negative);
    // Accumulate as a magnitude and saturate, so that a long run of digits cannot overflow.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int>::min())
                                   : std::numeric_limits<int>::max();
    int64_t magnitude = 0;
    for (; i < n && IsDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

double ReadFloat(std::string_view text)
{
    const size_t n = text.size();
    bool negative = false;
    size_t i = SkipSpaceAndSign(text, negative);
    std::string digits;
    bool any = false;
    for (; i < n && IsDigit(text[i]); ++i, any = true)
        digits += text[i];
    if (digits.empty())
        digits.push_back('0'); // (assigning "0" trips a false -Wrestrict of mingw's gcc 12)
    if (i < n && text[i] == '.') {
        std::string fraction;
        size_t j = i + 1;
        for (; j < n && IsDigit(text[j]); ++j)
            fraction += text[j];
        if (any || !fraction.empty()) {
            any = true;
            digits += '.';
            digits += fraction.empty() ? "0" : fraction;
            i = j;
        }
    }
    if (!any)
        return 0.0;
    // The exponent counts only when at least one digit follows the "e" and its sign.
    bool negativeExponent = false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        std::string exponent = "e";
        if (j < n && (text[j] == '+' || text[j] == '-')) {
            negativeExponent = text[j] == '-';
            exponent += text[j];
            ++j;
        }
        const size_t firstDigit = j;
        for (; j < n && IsDigit(text[j]) && exponent.size() < 12; ++j)
            exponent += text[j];
        if (j > firstDigit) {
            while (j < n && IsDigit(text[j]))
                ++j; // an absurdly long exponent: its value is out of range anyway
            if (j - firstDigit > 10)
                exponent = negativeExponent ? "e-99999" : "e99999";
            digits += exponent;
        }
    }
    double value = 0.0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small for a double underflows to 0, too large saturates.
        value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

std::string SecondsText(double seconds)
{
    // to_chars is locale-independent; "%0.02f" is fixed notation with two decimals.
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 2);
    if (r.ec != std::errc())
        return "0.00";
    return std::string(buffer, r.ptr);
}

} // namespace formkit
