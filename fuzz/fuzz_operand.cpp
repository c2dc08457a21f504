// Fuzz target: the S5 operand notation. Any text either parses to an operand that formats
// back to a text parsing to the same operand, or is refused with a defined code and the
// out values left alone. The same for operands with a data format (DB10.DD4:KG, M7.3), and
// the text as a value of every format: what it gives shows as a text that gives it again.
#include "sondrik.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void ValueOperand(const std::string &text)
{
    short type = -7, db = -7, address = -7;
    int format = -7, length = -7;
    const int code = RK512_ParseValueOperand(text.c_str(), &type, &db, &address, &format, &length);
    if (code < RK512_OPERAND_OK || code > RK512_OPERAND_FORMAT)
        abort();
    if (code != RK512_OPERAND_OK) {
        if (type != -7 || db != -7 || address != -7 || format != -7 || length != -7)
            abort();
        return;
    }
    if (RK512_FormatWords(format, length) < 1 || RK512_FormatKind(format) == 0)
        abort();
    // The operand written back with its format parses to the same.
    char op[64], name[32];
    if (RK512_FormatOperand(type, db, address, op, sizeof op) <= 0)
        abort();
    std::string again = op;
    if (format == RK512_FORMAT_BIT) {
        if (type != RK512_AREA_DW)
            again.erase(1, 1); // MB7 -> M7
        again += "." + std::to_string(length);
    } else if (format != RK512_FORMAT_NONE) {
        if (RK512_FormatText(format, length, RK512_FORMAT_NAME, name, sizeof name) <= 0)
            abort();
        again += std::string(":") + name;
    }
    short t2 = 0, d2 = 0, a2 = 0;
    int f2 = 0, l2 = 0;
    if (RK512_ParseValueOperand(again.c_str(), &t2, &d2, &a2, &f2, &l2) != RK512_OPERAND_OK || t2 != type ||
        d2 != db || a2 != address || f2 != format || l2 != length)
        abort();
}

// The text as a value of each format: refused with a defined code and the words untouched,
// or words whose text gives the same words again.
void Values(const std::string &text)
{
    for (int format = RK512_FORMAT_NONE; format <= RK512_FORMAT_BIT; ++format)
        for (int flags : {0, static_cast<int>(RK512_TEXT_BARE)}) {
            const int length = format == RK512_FORMAT_KC ? 5 : format == RK512_FORMAT_BIT ? 9 : 0;
            int words[3] = {0x5A5A, 0x5A5A, 0x5A5A};
            const int code = RK512_TextToWords(format, length, text.c_str(), flags, words, 3);
            if (code < RK512_VALUE_OK || code > RK512_VALUE_SIZE)
                abort();
            if (code != RK512_VALUE_OK) {
                if (words[0] != 0x5A5A || words[1] != 0x5A5A || words[2] != 0x5A5A)
                    abort();
                continue;
            }
            char shown[600];
            const int n = RK512_WordsToText(format, length, words, 3, flags, shown, sizeof shown);
            if (n <= 0 || n >= static_cast<int>(sizeof shown))
                abort();
            int back[3] = {words[0], words[1], words[2]};
            if (format == RK512_FORMAT_KC) { // a NUL byte shows as a blank
                if (RK512_TextToWords(format, length, shown, flags, back, 3) != RK512_VALUE_OK)
                    abort();
                continue;
            }
            if (RK512_TextToWords(format, length, shown, flags, back, 3) != RK512_VALUE_OK)
                abort();
            if (format == RK512_FORMAT_KG) {
                // Seven decimal digits are not quite 24 bits: the value comes back within
                // a step of the last digit, not always in the same words.
                const double v = RK512_KGToDouble(words[0], words[1]), v2 = RK512_KGToDouble(back[0], back[1]);
                if (!(std::fabs(v2 - v) <= 1e-6 * std::fabs(v)))
                    abort();
                continue;
            }
            if (back[0] != words[0] || back[1] != words[1] || back[2] != words[2])
                abort();
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size); // stops at an embedded NUL
    ValueOperand(text);
    Values(text);
    short type = -7, db = -7, address = -7;
    const int code = RK512_ParseOperand(text.c_str(), &type, &db, &address);
    if (code < RK512_OPERAND_OK || code > RK512_OPERAND_RANGE)
        abort();
    if (code != RK512_OPERAND_OK) {
        if (type != -7 || db != -7 || address != -7)
            abort(); // a refusal must leave the out values alone
        return 0;
    }
    char buffer[64];
    const int length = RK512_FormatOperand(type, db, address, buffer, sizeof buffer);
    if (length <= 0 || length >= static_cast<int>(sizeof buffer))
        abort();
    short type2 = 0, db2 = 0, address2 = 0;
    if (RK512_ParseOperand(buffer, &type2, &db2, &address2) != RK512_OPERAND_OK)
        abort();
    if (type2 != type || db2 != db || address2 != address)
        abort();
    // Short buffers: always NUL-terminated, the same length reported.
    for (int n = 0; n <= length; ++n) {
        char small[64];
        if (RK512_FormatOperand(type, db, address, small, n) != length)
            abort();
        if (n > 0 && std::string(small) != std::string(buffer, static_cast<size_t>(n - 1)))
            abort();
    }
    return 0;
}
