/*
 * Ties an operand to an S5 data format and converts its values between words, text and JSON
 * through the library's format functions. ParseTypedOperand settles the format, length and number
 * of words once and stores them in a TypedOperand; the functions for stepping, labelling, reading
 * and writing then work from these fields alone. An operand without a format of its own is handed
 * back to the caller as not typed, which is told apart from an error by an empty `why`.
 */
#include "typed_value.h"

#include "sondrik.h"
#include "value_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace rk512cli {

namespace {

// `what` selects the name, range, example or meaning of the format; a negative result from the
// library becomes an empty string.
std::string FormatText(int format, int length, int what)
{
    char buf[160];
    return RK512_FormatText(format, length, what, buf, sizeof buf) >= 0 ? buf : "";
}

// Relies on the numeric order of the area constants: everything from RK512_AREA_T upwards counts
// as a word area.
bool IsWordArea(int type)
{
    return type == RK512_AREA_DW || type >= RK512_AREA_T;
}

// Whole numbers below 1e15 are written in full, so 1234567890 does not turn into an exponent form;
// everything else gets up to nine significant digits, such as 2.5.
std::string Number(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, std::floor(v) == v && std::fabs(v) < 1e15 ? "%.0f" : "%.9g", v);
    return buf;
}

} // namespace

bool ParseTypedFormat(const std::string &name, int &format, int &length)
{
    return RK512_ParseFormat(name.c_str(), &format, &length) == RK512_VALUE_OK;
}

std::optional<TypedOperand> ParseTypedOperand(const std::string &text, int format, int length, std::string &why)
{
    why.clear();
    TypedOperand t;
    int f = 0, l = 0;
    const int r = RK512_ParseValueOperand(text.c_str(), &t.op.type, &t.op.db, &t.op.number, &f, &l);
    // DB10.DD4 has no colon, yet its notation already names a format, so it counts as marked and
    // --format does not override it.
    const bool marked = text.find(':') != std::string::npos || (f == RK512_FORMAT_DD && r == RK512_OPERAND_OK);
    if (r != RK512_OPERAND_OK) {
        // Without a colon or .DD the text may be meant as a plain operand, so `why` stays empty.
        if (text.find(':') == std::string::npos && text.find(".DD") == std::string::npos &&
            text.find(".dd") == std::string::npos)
            return std::nullopt; // the older path names what is wrong
        why = "bad operand '" + text + "': " +
              (r == RK512_OPERAND_FORMAT ? "unknown format, or one the operand cannot hold (rk512 formats lists them;"
                                           " bytes and bits take none, timers and counters no two-word format)"
                                         : "the operand before the format is malformed");
        return std::nullopt;
    }
    // Bits are left to the caller's path for plain operands, again with an empty `why`.
    if (f == RK512_FORMAT_BIT)
        return std::nullopt;
    // The format from --format is only a default for operands that name none. Byte operands do not
    // take it and are returned as not typed.
    if (!marked) {
        if (format == 0 || !IsWordArea(t.op.type))
            return std::nullopt;
        // A timer or counter is a single word, so a two-word value would run into its neighbour.
        // The library's parser has not seen the --format choice, which is why it is checked here.
        if (RK512_FormatWords(format, length) > 1 && (t.op.type == RK512_AREA_T || t.op.type == RK512_AREA_Z)) {
            why = "timers and counters take no two-word format";
            return std::nullopt;
        }
        f = format;
        l = length;
    }
    t.format = f;
    t.length = l;
    t.words = RK512_FormatWords(f, l);
    return t;
}

// Steps by whole values, not words: three values after DB10.DD4 is 3 * 2 = 6 words on, DB10.DD10.
TypedOperand Next(const TypedOperand &t, int n)
{
    TypedOperand next = t;
    next.op = Offset(t.op, n * t.words);
    return next;
}

std::string Label(const TypedOperand &t)
{
    std::string base = FormatOperand(t.op);
    // KC is left out because its word count follows from the text length: a text of two words
    // keeps DW and its :KC suffix.
    if (t.op.type == RK512_AREA_DW && t.words == 2 && t.format != RK512_FORMAT_KC) {
        const auto dw = base.rfind(".DW");
        if (dw != std::string::npos)
            base.replace(dw, 3, ".DD");
        // DD in the operand already says the format; others sharing the notation need the suffix,
        // as in DB10.DD4:KG.
        if (t.format == RK512_FORMAT_DD)
            return base;
    }
    return base + ":" + FormatText(t.format, t.length, RK512_FORMAT_NAME);
}

std::string Text(const TypedOperand &t, const std::vector<int> &words)
{
    // The first call has no buffer and only measures; the second writes. The extra character is
    // room for the terminating zero, which the resize below drops again.
    std::string s(static_cast<size_t>(RK512_WordsToText(t.format, t.length, words.data(),
                                                        static_cast<int>(words.size()), 0, nullptr, 0)) + 1,
                  '\0');
    s.resize(static_cast<size_t>(std::max(
        0, RK512_WordsToText(t.format, t.length, words.data(), static_cast<int>(words.size()), 0, s.data(),
                             static_cast<int>(s.size())))));
    return s;
}

std::string JsonValue(const TypedOperand &t, const std::vector<int> &words)
{
    const int kind = RK512_FormatKind(t.format);
    // Text is fetched in its bare form, since JsonString adds the quotes and escapes.
    if (kind == RK512_KIND_TEXT) {
        const int n = static_cast<int>(words.size());
        std::string s(static_cast<size_t>(std::max(0, RK512_WordsToText(t.format, t.length, words.data(), n,
                                                                         RK512_TEXT_BARE, nullptr, 0))) + 1,
                      '\0');
        s.resize(static_cast<size_t>(std::max(0, RK512_WordsToText(t.format, t.length, words.data(), n,
                                                                   RK512_TEXT_BARE, s.data(),
                                                                   static_cast<int>(s.size())))));
        return JsonString(s);
    }
    double v = 0;
    // Words that do not form a valid number in this format give null, which keeps the output valid
    // JSON.
    if (RK512_WordsToNumber(t.format, t.length, words.data(), static_cast<int>(words.size()), &v) != RK512_VALUE_OK)
        return "null";
    if (kind == RK512_KIND_BOOL)
        return v != 0 ? "true" : "false";
    return Number(v);
}

// The result has exactly t.words elements. On failure the message names the operand and its range,
// and adds an example only when the text could not be read at all, not when it was merely out of
// range.
std::optional<std::vector<int>> Words(const TypedOperand &t, const std::string &text, std::string &why)
{
    std::vector<int> words(static_cast<size_t>(t.words), 0);
    const int r = RK512_TextToWords(t.format, t.length, text.c_str(), 0, words.data(), t.words);
    if (r == RK512_VALUE_OK)
        return words;
    const std::string range = FormatText(t.format, t.length, RK512_FORMAT_RANGE);
    why = Label(t) + " takes " + range + ", not '" + text + "'" +
          (r == RK512_VALUE_SYNTAX ? " (e.g. " + FormatText(t.format, t.length, RK512_FORMAT_EXAMPLE) + ")" : "");
    return std::nullopt;
}

std::string FormatsTable()
{
    std::string out = "format  words  example               range / meaning\n";
    // The loop runs over the numeric values from KF to BIT, so the order of the constants is also
    // the order of the rows.
    for (int f = RK512_FORMAT_KF; f <= RK512_FORMAT_BIT; ++f) {
        // KC needs a length before the library can describe it; 2 serves for the example, while
        // the name and word columns are replaced by KCn and n/2.
        const int length = f == RK512_FORMAT_KC ? 2 : 0;
        std::string name = FormatText(f, length, RK512_FORMAT_NAME);
        std::string words = std::to_string(RK512_FormatWords(f, length));
        if (f == RK512_FORMAT_KC) {
            name = "KCn";
            words = "n/2";
        } else if (f == RK512_FORMAT_BIT) {
            name = "bit";
            words = "-";
        }
        char line[256];
        std::snprintf(line, sizeof line, "%-7s %-6s %-21s %s: %s\n", name.c_str(), words.c_str(),
                      FormatText(f, length, RK512_FORMAT_EXAMPLE).c_str(),
                      FormatText(f, length, RK512_FORMAT_MEANING).c_str(),
                      f == RK512_FORMAT_KC ? "ISO 8859-1, n characters 1..256"
                                           : FormatText(f, length, RK512_FORMAT_RANGE).c_str());
        out += line;
    }
    out += "operands: DB10.DD4 (DW4 high, DW5 low), DB10.DD4:KG, DB10.DW0:KC16, MW10:KF; bits M7.3, DB10.DW3.15\n";
    return out;
}

} // namespace rk512cli
