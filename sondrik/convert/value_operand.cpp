/*
 * Parses the text of an operand, with an optional format after a colon, into a ValueOperand.
 * ParseValueOperand rewrites double words into the word operand that ParseOperand understands, and
 * turns to ParseBit when ParseOperand refuses a dotted text. A format after the colon is then
 * checked against the width and area of the operand. The result is built in a local value, so the
 * caller's `out` changes only on success.
 */
#include "convert/value_operand.h"

#include "convert/s5_formats.h"

#include <cctype>
#include <string>

namespace sondrik {

namespace {

constexpr int32_t kAreaDW = 0, kAreaEB = 1, kAreaMB = 3, kAreaT = 4, kAreaZ = 5;


// Relies on the byte areas being numbered without a gap from kAreaEB to kAreaMB.
bool IsByteArea(int32_t type)
{
    return type >= kAreaEB && type <= kAreaMB;
}

// A whole number 0..255 that is all of `s`.
bool Small(std::string_view s, int32_t &v)
{
    if (s.empty() || s.size() > 3)
        return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    return true;
}

// A bit: M7.3, E0.1, A4.7 (of MB, EB, AB) or DB10.DW3.15 / DB10.D3.15 (of a data word).
int32_t ParseBit(const std::string &s, ValueOperand &out)
{
    // The last dot splits off the bit: "DB10.DW3.15" gives "DB10.DW3" and 15, and "M7.3" gives
    // "M7" and 3, whose base then becomes "MB7".
    const auto dot = s.rfind('.');
    int32_t bit = 0;
    if (dot == std::string::npos || !Small(std::string_view(s).substr(dot + 1), bit))
        return kOperandNumber;
    std::string base = s.substr(0, dot);
    int bits = 8;
    if (base.rfind("DB", 0) == 0) {
        const auto d = base.find(".D");
        if (d != std::string::npos && base.compare(d, 3, ".DW") != 0)
            base.insert(d + 2, "W"); // DB10.D3 -> DB10.DW3
        bits = 16;
    } else if (base.size() > 1 && (base[0] == 'M' || base[0] == 'E' || base[0] == 'A') &&
               std::isdigit(static_cast<unsigned char>(base[1]))) {
        base.insert(1, "B");
    } else {
        return kOperandArea;
    }
    Operand op;
    if (const int32_t r = ParseOperand(base, op); r != kOperandOk)
        return r;
    // A 16-bit base must have parsed as a data word and an 8-bit base as something else.
    if ((bits == 16) != (op.type == kAreaDW))
        return kOperandArea;
    // The operand itself is good here, so M7.8 and DB10.DW3.16 report the format; the caller
    // passes that result on, unlike the other errors of this function.
    if (bit >= bits)
        return kOperandFormat;
    out.operand = op;
    out.format = kFormatBit;
    out.length = bit;
    return kOperandOk;
}

} // namespace

int32_t ParseValueOperand(std::string_view text, ValueOperand &out)
{
    const std::string s = CompactOperandText(text);
    const auto colon = s.find(':');
    const std::string head = s.substr(0, colon);
    // Its format and length stand unless a branch below or a format after the colon sets them.
    ValueOperand v;
    int32_t r = kOperandOk;
    bool doubleWord = false;
    // DBn.DDm: the data words m (high) and m+1 (low)
    if (const auto dd = head.find(".DD"); head.rfind("DB", 0) == 0 && dd != std::string::npos) {
        std::string words = head;
        words.replace(dd, 3, ".DW");
        r = ParseOperand(words, v.operand);
        doubleWord = true;
        v.format = kFormatDD;
    } else if (head.size() > 2 && (head[0] == 'M' || head[0] == 'E' || head[0] == 'A') && head[1] == 'D' &&
               std::isdigit(static_cast<unsigned char>(head[2]))) {
        // MD10: the flag words MW10 (high) and MW12 (low); ED, AD likewise
        r = ParseOperand(head.substr(0, 1) + "W" + head.substr(2), v.operand);
        doubleWord = true;
        v.format = kFormatDD;
    } else {
        r = ParseOperand(head, v.operand);
        // A DB operand needs a second dot to be tried as a bit, so a bad "DB10.DW" keeps the error
        // of ParseOperand.
        if (r != kOperandOk && head.find('.') != std::string::npos &&
            (head.rfind("DB", 0) != 0 || head.find('.') != head.rfind('.'))) {
            const int32_t b = ParseBit(head, v);
            if (b == kOperandOk || b == kOperandFormat)
                r = b;
        }
    }
    if (r != kOperandOk)
        return r;
    if (colon != std::string::npos) {
        // Bits and byte operands take no format: "M7.0:KF" is refused.
        if (v.format == kFormatBit || IsByteArea(v.operand.type))
            return kOperandFormat;
        int32_t format = 0, length = 0;
        if (ParseFormatName(std::string_view(s).substr(colon + 1), format, length) != kValueOk)
            return kOperandFormat;
        // A double word takes formats of exactly two words: DB10.DD4:KG passes, DB10.DD4:KF does
        // not.
        if (doubleWord && FormatWords(format, length) != 2)
            return kOperandFormat;
        v.format = format;
        v.length = length;
    }
    const int32_t words = v.format == kFormatBit ? 1 : FormatWords(v.format, v.length);
    // A timer or counter is a single word, so T2:KG is refused.
    if (words > 1 && (v.operand.type == kAreaT || v.operand.type == kAreaZ))
        return kOperandFormat;
    out = v;
    return kOperandOk;
}

} // namespace sondrik
