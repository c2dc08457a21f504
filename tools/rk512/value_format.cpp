/*
 * Formats a raw operand value as decimal, signed decimal, hex, binary or S5 text, and quotes
 * strings for JSON. FormatValue picks the helper from the requested format and the area type:
 * types 1 to 3 are bytes, 4 is a timer, 5 a counter, and the rest are treated as words. Timers and
 * counters share the BCD decoding and fall back to hex when a digit is invalid.
 */
#include "value_format.h"

#include <cstdint>
#include <cstdio>

namespace rk512cli {

namespace {

bool IsByteArea(int type)
{
    return type >= 1 && type <= 3;
}

// The three BCD digits of the low 12 bits, or -1 when one of them is not a decimal digit.
int Bcd3(int word)
{
    int v = 0;
    // The highest digit comes first: 0x2123 gives 123, as bits 12 to 15 are not looked at, while
    // 0x01A0 gives -1.
    for (int shift = 8; shift >= 0; shift -= 4) {
        const int d = (word >> shift) & 0xF;
        if (d > 9)
            return -1;
        v = v * 10 + d;
    }
    return v;
}

std::string Hex(int type, int value)
{
    char buf[16];
    // The mask keeps negative values to the operand's width: -1 prints as FF or FFFF, not as eight
    // digits.
    if (IsByteArea(type))
        std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
    else
        std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
    return buf;
}

std::string Bits(int type, int value)
{
    std::string s;
    const int bits = IsByteArea(type) ? 8 : 16;
    for (int b = bits - 1; b >= 0; --b) {
        s += (value >> b) & 1 ? '1' : '0';
        // Splits a word into its two bytes; a byte starts at bit 7 and never gets the space.
        if (b == 8)
            s += ' ';
    }
    return s;
}

// "KT 123.2 (123 s)": value 123, time base 2 (0.01, 0.1, 1 or 10 s).
std::string Timer(int value)
{
    const int v = Bcd3(value);
    if (v < 0)
        return "KH " + Hex(4, value) + " (not an S5 time)";
    const int base = (value >> 12) & 3;
    static const double units[] = {0.01, 0.1, 1.0, 10.0};
    // Shows as many decimals as the time base resolves: 0x0050 has value 50 and base 0, giving "KT
    // 050.0 (0.50 s)".
    const int decimals = base >= 2 ? 0 : 2 - base;
    char buf[64];
    std::snprintf(buf, sizeof buf, "KT %03d.%d (%.*f s)", v, base, decimals, v * units[base]);
    return buf;
}

std::string Counter(int value)
{
    const int v = Bcd3(value);
    if (v < 0)
        return "KH " + Hex(5, value) + " (not an S5 count)";
    char buf[16];
    std::snprintf(buf, sizeof buf, "KZ %03d", v);
    return buf;
}

} // namespace

// Names match exactly, in lower case; `out` is left alone when none does.
bool ParseFormat(const std::string &name, Format &out)
{
    const struct {
        const char *name;
        Format f;
    } names[] = {{"auto", Format::Auto}, {"dec", Format::Dec}, {"kf", Format::Kf}, {"hex", Format::Hex}, {"bin", Format::Bin},
                 {"s5", Format::S5}};
    for (const auto &n : names)
        if (name == n.name) {
            out = n.f;
            return true;
        }
    return false;
}

std::string FormatValue(int type, int value, Format format)
{
    switch (format) {
    case Format::Dec:
        return std::to_string(value);
    case Format::Kf:
        // The narrowing casts restore the sign: 0xFF in a byte and 0xFFFF in a word both become
        // -1.
        return std::to_string(IsByteArea(type) ? static_cast<int>(static_cast<signed char>(value & 0xFF))
                                               : static_cast<int>(static_cast<int16_t>(value & 0xFFFF)));
    case Format::Hex:
        return "0x" + Hex(type, value);
    case Format::Bin:
        return Bits(type, value);
    case Format::S5:
    case Format::Auto:
        if (type == 4)
            return Timer(value);
        if (type == 5)
            return Counter(value);
        // Auto and S5 differ only here: a flag byte of 255 is "KH FF" in S5 and "255" in Auto.
        return format == Format::S5 ? "KH " + Hex(type, value) : std::to_string(value);
    }
    return std::to_string(value);
}

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace rk512cli
