/*
 * Turns typed text such as "DB10.DW0=4660" into an operand and a checked integer, and operands
 * back into text. ParseAssignment splits at the equals sign, hands the left side to
 * ParseOperandOrBit and then the right side to ParseValue, because the accepted range depends on
 * the operand's area. Whole operands are parsed and named by the RK512 library; bit notation is
 * handled here on top of it. A failed parse returns nullopt and writes a message through why,
 * which may be null and is left untouched on success.
 */
#include "operand.h"

#include "sondrik.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace rk512cli {

namespace {

// Relies on the byte area constants being numbered consecutively from RK512_AREA_EB to
// RK512_AREA_MB.
bool IsByteArea(int type)
{
    return type >= RK512_AREA_EB && type <= RK512_AREA_MB;
}

// An integer in C notation: optional sign, decimal or 0x hex, nothing else.
std::optional<long long> Integer(const std::string &s, int base = 0)
{
    // strtoll would skip leading blanks by itself, so they are refused first.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return std::nullopt;
    // The base is never left to strtoll, which would read a leading zero as octal: "010" gives ten
    // here.
    const bool hex = base == 16 || (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'));
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
    if (!end || *end != '\0' || end == s.c_str() || errno)
        return std::nullopt;
    return v;
}

// Looks only at the lowest digits nibbles, so a timer's base in the fourth nibble must be limited
// by the caller. 0x2123 passes with three digits, 0x12A3 does not.
bool IsBcd(long long v, int digits)
{
    for (int i = 0; i < digits; ++i, v >>= 4)
        if ((v & 0xF) > 9)
            return false;
    return true;
}

std::string Upper(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        if (!std::isspace(c))
            out += static_cast<char>(std::toupper(c));
    return out;
}

// Wording for messages only; the limits are enforced in ParseValue, and both must change together.
const char *RangeOf(int type)
{
    switch (type) {
    case RK512_AREA_T:
        return "an S5 time: KT 0.0 to KT 999.3, or its word 0x0000..0x3999 with decimal digits";
    case RK512_AREA_Z:
        return "an S5 count: KZ 0 to KZ 999, or its word 0x000..0x999 with decimal digits";
    default:
        return IsByteArea(type) ? "-128..255 (0x00..0xFF)" : "-32768..65535 (0x0000..0xFFFF)";
    }
}

std::optional<int> Fail(std::string *why, const std::string &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

// KT value.base, e.g. "123.2": the S5 time word 0x2123.
std::optional<int> TimeWord(const std::string &s)
{
    const auto dot = s.find('.');
    // Exactly one character may follow the dot, as the base is a single digit.
    if (dot == std::string::npos || dot == 0 || s.size() != dot + 2)
        return std::nullopt;
    const auto v = Integer(s.substr(0, dot), 10);
    const auto base = Integer(s.substr(dot + 1), 10);
    // The sign test catches "-0.1" and "+5.1", whose parsed numbers alone would be in range.
    if (!v || !base || *v < 0 || *v > 999 || *base < 0 || *base > 3 || s[0] == '-' || s[0] == '+')
        return std::nullopt;
    return static_cast<int>(*base << 12 | (*v / 100) << 8 | (*v / 10 % 10) << 4 | (*v % 10));
}

} // namespace

std::optional<Operand> ParseOperand(const std::string &text, std::string *why)
{
    Operand op;
    const int r = RK512_ParseOperand(text.c_str(), &op.type, &op.db, &op.number);
    if (r == RK512_OPERAND_OK)
        return op;
    if (why) {
        const char *reason = r == RK512_OPERAND_AREA     ? "no known area name (DBn.DWm EBn ABn MBn EWn AWn MWn Tn Zn PEn PAn)"
                             : r == RK512_OPERAND_RANGE  ? "data block or address above 255"
                             : r == RK512_OPERAND_NUMBER ? "number missing, not decimal, or followed by other text"
                                                         : "no text";
        *why = "bad operand '" + text + "': " + reason;
    }
    return std::nullopt;
}

// Tries the text as a whole operand first, and only then splits off a bit number at the last dot.
// The last one matters because DB10.DW3.15 has two: base DB10.DW3, bit 15.
std::optional<Operand> ParseOperandOrBit(const std::string &text, std::string *why)
{
    std::string reason;
    if (auto op = ParseOperand(text, &reason))
        return op;
    const auto dot = text.rfind('.');
    std::string compact; // without blanks, upper case
    for (unsigned char c : text.substr(0, dot == std::string::npos ? 0 : dot))
        if (!std::isspace(c))
            compact += static_cast<char>(std::toupper(c));
    const auto bit = dot == std::string::npos ? std::nullopt : Integer(Upper(text.substr(dot + 1)), 10);
    std::optional<Operand> base;
    int bits = 8;
    if (bit && !compact.empty()) {
        if (compact[0] == 'M' || compact[0] == 'E' || compact[0] == 'A') {
            // M7.3: a bit of MB7 (flag, input and output bytes carry no B in bit notation)
            if (compact.size() > 1 && std::isdigit(static_cast<unsigned char>(compact[1])))
                base = ParseOperand(compact.substr(0, 1) + "B" + compact.substr(1), &reason);
        } else if (compact.rfind("DB", 0) == 0) {
            base = ParseOperand(compact, &reason);
            bits = 16;
            if (base && base->type != RK512_AREA_DW)
                base.reset();
        }
    }
    if (!base) {
        if (why)
            *why = dot == std::string::npos || (bit && base) ? reason
                                                              : reason + " (bits: M7.3, E0.1, A4.7, DB10.DW3.15)";
        return std::nullopt;
    }
    // A base is only set when a bit number was read, so bit can be dereferenced here.
    if (*bit < 0 || *bit >= bits || text[dot + 1] == '+' || text[dot + 1] == '-') {
        if (why)
            *why = "bad operand '" + text + "': a bit of " + FormatOperand(*base) + " is 0.." + std::to_string(bits - 1);
        return std::nullopt;
    }
    base->bit = static_cast<short>(*bit);
    return base;
}

int Visible(const Operand &op, int value)
{
    return op.bit < 0 ? value : (value >> op.bit) & 1;
}

// Reverses ParseOperandOrBit: a bit operand is formatted as its whole operand, by one recursive
// call with bit cleared to -1, and the bit number is appended.
std::string FormatOperand(const Operand &op)
{
    if (op.bit >= 0) {
        Operand whole = op;
        whole.bit = -1;
        std::string s = FormatOperand(whole);
        // Data words are excluded because the second letter of DB10.DW3 is also a B and must stay.
        if (op.type != RK512_AREA_DW && s.size() > 2 && s[1] == 'B')
            s.erase(1, 1); // MB7 -> M7
        return s + "." + std::to_string(op.bit);
    }
    char buf[32];
    if (RK512_FormatOperand(op.type, op.db, op.number, buf, sizeof buf) >= 0)
        return buf;
    // Past address 255 (the tail of a long read): the notation of address 0 with the number.
    if (RK512_FormatOperand(op.type, op.db, 0, buf, sizeof buf) >= 0) {
        // Drops the final 0 and appends the real number, so DB10.DW0 becomes DB10.DW256.
        std::string s = buf;
        return s.substr(0, s.size() - 1) + std::to_string(op.number);
    }
    return "?" + std::to_string(op.type) + ":" + std::to_string(op.db) + ":" + std::to_string(op.number);
}

// KT and KZ build a BCD word from checked digits and return at once. KH, KF and plain numbers go
// on to the range check of the area at the end. Negative values come back as they are, so -1 and
// 65535 stay different for a word.
std::optional<int> ParseValue(const Operand &op, const std::string &text, std::string *why)
{
    const std::string u = Upper(text);
    const std::string name = FormatOperand(op);
    if (op.bit >= 0) {
        if (u == "0" || u == "1")
            return u == "1";
        return Fail(why, name + " takes 0 or 1, not '" + text + "'");
    }
    const auto refuse = [&](const std::string &what) {
        return Fail(why, name + " takes " + RangeOf(op.type) + ", not '" + text + "'" + what);
    };
    if (u.empty())
        return refuse("");
    long long v;
    if (u.rfind("KT", 0) == 0) {
        if (op.type != RK512_AREA_T)
            return refuse(" (KT is for timers)");
        const auto t = TimeWord(u.substr(2));
        if (!t)
            return refuse("");
        return *t;
    }
    if (u.rfind("KZ", 0) == 0) {
        if (op.type != RK512_AREA_Z)
            return refuse(" (KZ is for counters)");
        const auto n = Integer(u.substr(2), 10);
        if (!n || *n < 0 || *n > 999 || u[2] == '+')
            return refuse("");
        // One decimal digit per nibble: KZ 123 becomes 0x123.
        return static_cast<int>((*n / 100) << 8 | (*n / 10 % 10) << 4 | (*n % 10));
    }
    if (u.rfind("KH", 0) == 0) {
        // The digit check comes first because strtoll in base 16 would also take a sign or a 0x
        // prefix.
        const std::string digits = u.substr(2);
        const auto n = digits.find_first_not_of("0123456789ABCDEF") == std::string::npos ? Integer(digits, 16)
                                                                                          : std::nullopt;
        if (!n)
            return refuse("");
        v = *n;
        if (v > (IsByteArea(op.type) ? 0xFF : 0xFFFF))
            return refuse("");
    } else if (u.rfind("KF", 0) == 0) {
        if (op.type == RK512_AREA_T || op.type == RK512_AREA_Z || IsByteArea(op.type))
            return refuse(" (KF is for words)");
        const auto n = Integer(u.substr(2), 10);
        if (!n || *n < -32768 || *n > 32767)
            return Fail(why, name + " takes KF -32768..32767, not '" + text + "'");
        v = *n;
    } else {
        // Uses the raw text, not the copy without blanks, so "1 2" is not read as 12.
        const auto n = Integer(text);
        if (!n)
            return refuse("");
        v = *n;
    }
    // For timers and counters a plain number is the BCD word itself: 0x123 is accepted, but
    // decimal 123 is 0x07B and is refused.
    switch (op.type) {
    case RK512_AREA_T:
        if (v < 0 || v > 0x3FFF || !IsBcd(v, 3))
            return refuse("");
        break;
    case RK512_AREA_Z:
        if (v < 0 || v > 0x999 || !IsBcd(v, 3))
            return refuse("");
        break;
    default:
        if (IsByteArea(op.type) ? (v < -128 || v > 255) : (v < -32768 || v > 65535))
            return refuse("");
    }
    return static_cast<int>(v);
}

std::optional<std::pair<Operand, int>> ParseAssignment(const std::string &text, std::string *why)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        if (why)
            *why = "'" + text + "' is no assignment: OPERAND=VALUE, e.g. DB10.DW0=4660";
        return std::nullopt;
    }
    const auto op = ParseOperandOrBit(text.substr(0, eq), why);
    if (!op)
        return std::nullopt;
    const auto v = ParseValue(*op, text.substr(eq + 1), why);
    if (!v)
        return std::nullopt;
    return std::make_pair(*op, *v);
}

// Gives the operand n elements further on. Areas numbered from RK512_AREA_EW to RK512_AREA_PA
// advance two addresses per element, others one: EW4 with n = 3 gives EW10. The result can pass
// 255, which FormatOperand copes with.
Operand Offset(const Operand &op, int n)
{
    Operand o = op;
    const int step = (op.type >= RK512_AREA_EW && op.type <= RK512_AREA_PA) ? 2 : 1;
    o.number = static_cast<short>(op.number + n * step);
    return o;
}

std::string ErrorSentence(int code)
{
    // The first call, without a buffer, only asks for the length; one more byte leaves room for
    // the terminator, which the resize after the second call cuts off again.
    std::string s(static_cast<size_t>(RK512_ErrorText(code, nullptr, 0)) + 1, '\0');
    s.resize(static_cast<size_t>(RK512_ErrorText(code, s.data(), static_cast<int>(s.size()))));
    return s;
}

} // namespace rk512cli
