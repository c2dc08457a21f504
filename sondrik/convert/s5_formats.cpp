/*
 * Translates PLC data words to and from text and numbers, driven by a format code and a length.
 * The length is the character count for KC, the bit number for BIT and 0 for the rest; FormatWords
 * enforces this, and the conversions call it first, so later code can rely on a known format and a
 * valid length. TextToWords parses the text itself or hands a parsed number to NumberToWords,
 * which holds the range checks. Words are written only after the input has been accepted. The
 * caller supplies as many words as FormatWords returns.
 */
#include "convert/s5_formats.h"

#include "convert/s5_codings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace sondrik {

namespace {

// Columns are format code, name, word count, kind, range text, example and description. KC has
// word count 0 because its size follows from the length, which FormatWords works out.
constexpr FormatRow kRows[] = {
    {kFormatNone, "W", 1, kKindInteger, "0..65535", "4660", "the raw word"},
    {kFormatKF, "KF", 1, kKindInteger, "-32768..32767", "KF +123", "signed fixed point"},
    {kFormatKH, "KH", 1, kKindInteger, "KH 0000..FFFF", "KH 1A2F", "hexadecimal word"},
    {kFormatKY, "KY", 1, kKindText, "two bytes 0..255 (KY 0,0..255,255)", "KY 12,255", "two bytes"},
    {kFormatKM, "KM", 1, kKindText, "16 binary digits", "KM 00010010 11111111", "bit pattern"},
    {kFormatKC, "KC", 0, kKindText, "characters of ISO 8859-1 (U+0000..U+00FF)", "KC 'AB'",
     "text, two characters a word"},
    {kFormatKT, "KT", 1, kKindReal, "KT 0.0..999.3 (0 to 9990 s)", "KT 123.2", "S5 time (value.base)"},
    {kFormatKZ, "KZ", 1, kKindInteger, "0..999", "KZ 123", "S5 count"},
    {kFormatKG, "KG", 2, kKindReal, "0 or +-1.469368e-39..+-1.701412e+38", "KG +0.1234567+03",
     "S5 floating point"},
    {kFormatDD, "DD", 2, kKindInteger, "-2147483648..2147483647", "+123456", "signed 32-bit, high word first"},
    {kFormatDW32, "DW32", 2, kKindInteger, "0..4294967295", "123456", "unsigned 32-bit, high word first"},
    {kFormatBit, "BIT", 1, kKindBool, "0 or 1", "1", "a bit of a byte or word"},
};

std::string Upper(std::string_view s)
{
    std::string out;
    for (unsigned char c : s)
        out += static_cast<char>(std::toupper(c));
    return out;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Takes the format's name off the front of a (trimmed) text when it stands there.
std::string_view DropName(std::string_view s, const char *name)
{
    const std::string_view n = name;
    if (s.size() >= n.size() && Upper(s.substr(0, n.size())) == n)
        return Trim(s.substr(n.size()));
    return s;
}

// A whole decimal integer with optional sign, blanks after the sign allowed ("+ 12").
std::optional<long long> Integer(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s = Trim(s.substr(1));
    }
    // Eighteen digits stay below the long long limit, so the sum cannot overflow. Leading zeros
    // count towards the eighteen.
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::optional<double> Real(std::string_view s)
{
    // std::from_chars does not accept a leading plus sign, so it is removed here.
    if (!s.empty() && s[0] == '+')
        s.remove_prefix(1);
    if (s.empty() || s[0] == '+')
        return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// KG as STEP 5 writes it: signed mantissa, either 0.ddddddd or digits read as 0.digits,
// then an optional signed base-10 exponent ("+0.1234567+03", "1234567+2", "-5-2").
std::optional<double> KgText(std::string_view s)
{
    std::string t;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            t += c;
    size_t i = 0;
    std::string mantissa;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        mantissa += t[i++];
    const size_t digits = i;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.'))
        ++i;
    std::string m = t.substr(digits, i - digits);
    if (m.empty() || m == "." || m.find('.') != m.rfind('.'))
        return std::nullopt;
    // Digits without a point are read as a fraction: "1234567+2" becomes 0.1234567e2, which is
    // 12.34567, and "-5-2" becomes -0.005.
    mantissa += m.find('.') == std::string::npos ? "0." + m : m;
    int exponent = 0;
    if (i < t.size()) {
        const auto e = Integer(std::string_view(t).substr(i));
        // The sign is required because it is all that separates the exponent from the mantissa.
        // The limit of 99 keeps the value well inside the range of a double; whether KG can hold
        // it is left to DoubleToKG.
        if (!e || (t[i] != '+' && t[i] != '-') || *e < -99 || *e > 99)
            return std::nullopt;
        exponent = static_cast<int>(*e);
    }
    const auto v = Real(mantissa + "e" + std::to_string(exponent));
    return v;
}

uint16_t Bcd3(long long v)
{
    return static_cast<uint16_t>((v / 100) << 8 | (v / 10 % 10) << 4 | (v % 10));
}

// Latin-1 bytes as UTF-8; a NUL byte shows as a blank.
void AppendLatin1(std::string &out, unsigned char c)
{
    if (c == 0)
        out += ' ';
    else if (c < 0x80)
        out += static_cast<char>(c);
    else {
        // U+0080..U+00FF take two UTF-8 bytes: 0xE4 becomes 0xC3 0xA4.
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The S5 time nearest a number of seconds: the finest time base that holds it, its count
// rounded (1.13 s is 113 x 10 ms, where truncating the binary 1.12999... gives 112).
uint16_t NearestS5Time(double seconds)
{
    static const double kUnit[] = {0.01, 0.1, 1.0, 10.0};
    for (int base = 0; base < 4; ++base) {
        // Rounding comes before the test against 999, so a value that rounds up to 1000 moves on
        // to the next base: 9.996 s gives 1000 in base 0, then 100 in base 1, coded as 0x1100.
        const double count = std::nearbyint(seconds / kUnit[base]);
        if (count <= 999)
            return static_cast<uint16_t>((base << 12) | Bcd3(static_cast<long long>(count)));
    }
    return static_cast<uint16_t>((3 << 12) | Bcd3(999));
}

// UTF-8 to Latin-1; kValueSyntax for malformed UTF-8, kValueRange above U+00FF.
int32_t ToLatin1(std::string_view s, std::string &out)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int n = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
        // Refuses a sequence cut off by the end of the text, so that the loop below never reads
        // past it.
        if (n < 0 || i + static_cast<size_t>(n) >= s.size())
            return kValueSyntax;
        uint32_t cp = c & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
        for (int k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return kValueSyntax;
            cp = cp << 6 | (d & 0x3F);
        }
        if (cp > 0xFF)
            return kValueRange;
        out += static_cast<char>(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return kValueOk;
}

// The first word holds the upper 16 bits: 0x0001 and 0x0002 give 0x00010002. SetPair is the
// inverse.
uint32_t Pair(const uint16_t *w)
{
    return static_cast<uint32_t>(w[0]) << 16 | w[1];
}

void SetPair(uint16_t *w, uint32_t v)
{
    w[0] = static_cast<uint16_t>(v >> 16);
    w[1] = static_cast<uint16_t>(v);
}

bool WholeIn(double v, double lo, double hi)
{
    // The finite test shuts out NaN and infinity. A caller may cast the value to an integer only
    // after this check, because casting a double that does not fit is undefined.
    return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi;
}

std::string Hex4(uint16_t w)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(w));
    return buf;
}

std::string KgToText(double v)
{
    if (v == 0)
        return "+0.0000000+00";
    char buf[40];
    // Scientific notation puts one digit before the point, whereas KG puts none, so the point
    // moves left and the exponent grows by one: 12.34567 prints as 1.234567e+01 and comes out as
    // +0.1234567+02.
    std::snprintf(buf, sizeof buf, "%.6e", std::fabs(v)); // d.dddddde+XX
    const std::string s = buf;
    const auto e = s.find('e');
    const int exponent = std::stoi(s.substr(e + 1)) + 1;
    std::snprintf(buf, sizeof buf, "%c0.%c%s%c%02d", v < 0 ? '-' : '+', s[0], s.substr(2, 6).c_str(),
                  exponent < 0 ? '-' : '+', std::abs(exponent));
    return buf;
}

} // namespace

const FormatRow *FindFormat(int32_t format)
{
    for (const auto &row : kRows)
        if (row.format == format)
            return &row;
    return nullptr;
}

int32_t ParseFormatName(std::string_view text, int32_t &format, int32_t &length)
{
    std::string t;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (t.size() > 2 && t.rfind("KC", 0) == 0) {
        // Integer would accept a sign, so "KC+5" has to be refused separately. With blanks already
        // removed, "kc 10" arrives as "KC10" and gives length 10.
        const auto n = Integer(std::string_view(t).substr(2));
        if (!n || t[2] == '+' || t[2] == '-' || *n < 1 || *n > kMaxTextLength)
            return kValueFormat;
        format = kFormatKC;
        length = static_cast<int32_t>(*n);
        return kValueOk;
    }
    // The raw word and the bit have no name that can be typed, and KC is left out because it needs
    // a length, which is set below. Format and length stay unchanged when nothing matches.
    for (const auto &row : kRows)
        if (row.format != kFormatNone && row.format != kFormatBit && row.format != kFormatKC && t == row.name) {
            format = row.format;
            length = 0;
            return kValueOk;
        }
    if (t == "KC") { // two characters, one word
        format = kFormatKC;
        length = 2;
        return kValueOk;
    }
    return kValueFormat;
}

int32_t FormatWords(int32_t format, int32_t length)
{
    const FormatRow *row = FindFormat(format);
    if (!row)
        return -1;
    // Two characters share a word, so an odd length is rounded up: 3 characters need 2 words.
    if (format == kFormatKC)
        return length >= 1 && length <= kMaxTextLength ? (length + 1) / 2 : -1;
    if (format == kFormatBit)
        return length >= 0 && length <= 15 ? 1 : -1;
    return length == 0 ? row->words : -1;
}

std::string FormatName(int32_t format, int32_t length)
{
    if (FormatWords(format, length) < 0)
        return {};
    if (format == kFormatKC)
        return "KC" + std::to_string(length);
    // FindFormat cannot return null here, because FormatWords has already found the row.
    return FindFormat(format)->name;
}

std::string FormatRange(int32_t format, int32_t length)
{
    if (FormatWords(format, length) < 0)
        return {};
    if (format == kFormatKC)
        return "at most " + std::to_string(length) + " characters of ISO 8859-1 (U+0000..U+00FF)";
    return FindFormat(format)->range;
}

int32_t WordsToText(int32_t format, int32_t length, const uint16_t *words, bool bare, std::string &out)
{
    if (FormatWords(format, length) < 0)
        return kValueFormat;
    const uint16_t w = words[0];
    std::string v;
    char buf[64];
    switch (format) {
    case kFormatNone:
        v = std::to_string(w);
        break;
    case kFormatKF:
        // The cast makes the word signed before printing, so 0xFFFF shows as -1; the plus sign is
        // printed for positive values and for 0.
        std::snprintf(buf, sizeof buf, "%+d", static_cast<int16_t>(w));
        v = buf;
        break;
    case kFormatKH:
        v = Hex4(w);
        break;
    case kFormatKY:
        v = std::to_string(w >> 8) + "," + std::to_string(w & 0xFF);
        break;
    case kFormatKM:
        for (int b = 15; b >= 0; --b) {
            v += static_cast<char>('0' + (w >> b & 1));
            if (b == 8)
                v += ' ';
        }
        break;
    case kFormatKC:
        // The high byte of a word is the earlier character: 0x4142 shows as AB. With an odd length
        // the low byte of the last word is not shown.
        for (int32_t i = 0; i < length; ++i)
            AppendLatin1(v, static_cast<unsigned char>(i % 2 == 0 ? words[i / 2] >> 8 : words[i / 2] & 0xFF));
        if (!bare)
            v = "'" + v + "'";
        break;
    case kFormatKT:
        // Shows the count and the base as they stand in the word, not seconds: 0x2123 gives
        // "123.2". WordsToNumber turns the same word into 123 seconds.
        v = std::to_string(S5CountToCount(w)) + "." + std::to_string(w >> 12 & 3);
        break;
    case kFormatKZ:
        v = std::to_string(S5CountToCount(w));
        break;
    case kFormatKG:
        v = KgToText(KGToDouble(words[0], words[1]));
        break;
    case kFormatDD:
        std::snprintf(buf, sizeof buf, "%+ld", static_cast<long>(static_cast<int32_t>(Pair(words))));
        v = buf;
        break;
    case kFormatDW32:
        v = std::to_string(Pair(words));
        break;
    case kFormatBit:
        // For this format length is the number of the bit, counted from 0 at the low end.
        v = (w >> length & 1) ? "1" : "0";
        break;
    default:
        return kValueFormat;
    }
    const bool named = !bare && format != kFormatNone && format != kFormatDD && format != kFormatDW32 &&
                       format != kFormatBit;
    out = named ? std::string(FindFormat(format)->name) + " " + v : v;
    return kValueOk;
}

int32_t TextToWords(int32_t format, int32_t length, std::string_view text, bool bare, uint16_t *words)
{
    if (FormatWords(format, length) < 0)
        return kValueFormat;
    // KC is handled before the general trimming and the test for empty text, because blanks are
    // characters here: a bare text is taken exactly as given, and an empty one fills the words
    // with blanks.
    if (format == kFormatKC) {
        std::string_view s = text;
        if (!bare) {
            s = DropName(Trim(s), "KC");
            if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'')
                s = s.substr(1, s.size() - 2);
        }
        std::string latin;
        if (const int32_t r = ToLatin1(s, latin); r != kValueOk)
            return r;
        // Counted after the conversion to Latin-1, so a character that takes two UTF-8 bytes
        // counts once.
        if (latin.size() > static_cast<size_t>(length))
            return kValueRange;
        latin.resize(static_cast<size_t>(length), ' ');
        for (int32_t i = 0; i < length; i += 2) {
            const auto hi = static_cast<unsigned char>(latin[static_cast<size_t>(i)]);
            // An odd length leaves half a word over, which is filled with a blank: "ABC" at length
            // 3 gives 0x4142 and 0x4320.
            const auto lo = i + 1 < length ? static_cast<unsigned char>(latin[static_cast<size_t>(i) + 1]) : 0x20;
            words[i / 2] = static_cast<uint16_t>(hi << 8 | lo);
        }
        return kValueOk;
    }
    std::string_view s = Trim(text);
    if (!bare && format != kFormatNone && format != kFormatBit)
        s = DropName(s, FindFormat(format)->name);
    if (s.empty())
        return kValueSyntax;
    switch (format) {
    case kFormatKH: {
        // With at most four hex digits and nothing else in the text, std::stoul can neither throw
        // nor exceed 16 bits.
        if (s.size() > 4 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return kValueSyntax;
        words[0] = static_cast<uint16_t>(std::stoul(std::string(s), nullptr, 16));
        return kValueOk;
    }
    case kFormatKY: {
        const auto comma = s.find(',');
        if (comma == std::string_view::npos)
            return kValueSyntax;
        const auto a = Integer(Trim(s.substr(0, comma)));
        const auto b = Integer(Trim(s.substr(comma + 1)));
        if (!a || !b || s[0] == '+' || s[0] == '-')
            return kValueSyntax;
        if (*a < 0 || *a > 255 || *b < 0 || *b > 255)
            return kValueRange;
        // The first number goes into the high byte: "12,255" gives 0x0CFF.
        words[0] = static_cast<uint16_t>(*a << 8 | *b);
        return kValueOk;
    }
    case kFormatKM: {
        uint32_t v = 0;
        int digits = 0;
        for (char c : s) {
            if (c == '0' || c == '1') {
                // Digits enter from the right, so a short pattern fills the low bits: "101" gives
                // 5. Blanks may stand anywhere between them.
                v = v << 1 | static_cast<uint32_t>(c - '0');
                ++digits;
            } else if (!std::isspace(static_cast<unsigned char>(c)))
                return kValueSyntax;
        }
        if (digits == 0)
            return kValueSyntax;
        if (digits > 16)
            return kValueRange;
        words[0] = static_cast<uint16_t>(v);
        return kValueOk;
    }
    case kFormatKT: {
        // value.base ("123.2"): the time word itself, as STEP 5 shows it
        const auto dot = s.find('.');
        // Exactly one character may follow the point, since the base is a single digit.
        if (dot == std::string_view::npos || dot + 2 != s.size() || s[0] == '+' || s[0] == '-')
            return kValueSyntax;
        const auto v = Integer(s.substr(0, dot));
        const auto base = Integer(s.substr(dot + 1));
        if (!v || !base)
            return kValueSyntax;
        if (*v > 999 || *base > 3)
            return kValueRange;
        // "123.2" becomes base 2 in bits 12 and 13 over the digits 123, which is 0x2123. No time
        // is calculated, so the chosen base is kept even where a finer one would do.
        words[0] = static_cast<uint16_t>(*base << 12 | Bcd3(*v));
        return kValueOk;
    }
    case kFormatKG: {
        std::optional<double> v;
        // The sizes are equal when no name was taken off. Only then is the text tried as an
        // ordinary number first, and this matters for plain digits: "1234567" is 1234567, while
        // "KG 1234567" goes straight to KgText and is 0.1234567.
        if (bare || s.size() == Trim(text).size())
            v = Real(s); // "12.5", "-1.5e3"
        if (!v)
            v = KgText(s);
        if (!v)
            return kValueSyntax;
        // The largest value shows as +0.1701412+39, which lies above it by less than the
        // seventh digit: the text STEP 5 shows reads back as that value.
        const double largest = std::ldexp(1.0 - std::ldexp(1.0, -23), 127);
        // The negative end needs no such step: -0.1701412+39 is rounded to -2^127 in DoubleToKG,
        // which KG can hold.
        if (*v > largest && *v < 0.17014125e39)
            v = largest;
        return DoubleToKG(*v, words[0], words[1]);
    }
    case kFormatBit: {
        const std::string u = Upper(s);
        // NumberToWords changes just the one bit, so words[0] must already hold the word whose
        // other bits are to be kept.
        if (u == "1" || u == "TRUE")
            return NumberToWords(format, length, 1, words);
        if (u == "0" || u == "FALSE")
            return NumberToWords(format, length, 0, words);
        return kValueSyntax;
    }
    default: { // KF, KZ, DD, DW32 and the raw word: a decimal integer
        const auto v = Integer(s);
        if (!v)
            return kValueSyntax;
        // A double holds integers exactly up to 2^53, far beyond the widest range here, so the
        // conversion cannot bring a value that is too large back into range.
        return NumberToWords(format, length, static_cast<double>(*v), words);
    }
    }
}

int32_t WordsToNumber(int32_t format, int32_t length, const uint16_t *words, double &out)
{
    if (FormatWords(format, length) < 0)
        return kValueFormat;
    const uint16_t w = words[0];
    switch (format) {
    case kFormatNone:
    case kFormatKH:
        out = w;
        return kValueOk;
    case kFormatKF:
        out = static_cast<int16_t>(w);
        return kValueOk;
    case kFormatKT:
        // The result is in seconds: 0x1123 gives 12.3.
        out = S5TimeToTime(w);
        return kValueOk;
    case kFormatKZ:
        out = S5CountToCount(w);
        return kValueOk;
    case kFormatKG:
        out = KGToDouble(words[0], words[1]);
        return kValueOk;
    case kFormatDD:
        out = static_cast<int32_t>(Pair(words));
        return kValueOk;
    case kFormatDW32:
        out = Pair(words);
        return kValueOk;
    case kFormatBit:
        out = w >> length & 1;
        return kValueOk;
    default:
        return kValueFormat; // KY, KM, KC are texts
    }
}

int32_t NumberToWords(int32_t format, int32_t length, double value, uint16_t *words)
{
    if (FormatWords(format, length) < 0)
        return kValueFormat;
    switch (format) {
    case kFormatNone:
    case kFormatKH:
        if (!WholeIn(value, 0, 65535))
            return kValueRange;
        words[0] = static_cast<uint16_t>(value);
        return kValueOk;
    case kFormatKF:
        if (!WholeIn(value, -32768, 32767))
            return kValueRange;
        // Goes through int32_t because casting a negative double straight to an unsigned type is
        // undefined; -1 becomes 0xFFFF.
        words[0] = static_cast<uint16_t>(static_cast<int32_t>(value));
        return kValueOk;
    case kFormatKT:
        // 9990 s is 999 steps of 10 s, the longest time the word can hold.
        if (!std::isfinite(value) || value < 0 || value > 9990)
            return kValueRange;
        words[0] = NearestS5Time(value);
        return kValueOk;
    case kFormatKZ:
        if (!WholeIn(value, 0, 999))
            return kValueRange;
        words[0] = Bcd3(static_cast<long long>(value));
        return kValueOk;
    case kFormatKG:
        return DoubleToKG(value, words[0], words[1]);
    case kFormatDD:
        if (!WholeIn(value, -2147483648.0, 2147483647.0))
            return kValueRange;
        SetPair(words, static_cast<uint32_t>(static_cast<int32_t>(value)));
        return kValueOk;
    case kFormatDW32:
        if (!WholeIn(value, 0, 4294967295.0))
            return kValueRange;
        SetPair(words, static_cast<uint32_t>(value));
        return kValueOk;
    case kFormatBit:
        // NaN differs from both numbers and is refused as well.
        if (value != 0 && value != 1)
            return kValueRange;
        words[0] = static_cast<uint16_t>(value != 0 ? words[0] | 1u << length : words[0] & ~(1u << length));
        return kValueOk;
    default:
        return kValueFormat;
    }
}

double KGToDouble(uint16_t high, uint16_t low)
{
    // The high byte is the signed exponent. The other 24 bits are a two's complement mantissa in
    // units of 2^-23, so 0x0140 0x0000 has exponent 1 and mantissa 0x400000, which is 0.5 * 2 = 1.
    const int exponent = static_cast<int8_t>(high >> 8);
    int32_t mantissa = static_cast<int32_t>((high & 0xFFu) << 16 | low);
    if (mantissa & 0x800000)
        mantissa -= 0x1000000;
    return std::ldexp(static_cast<double>(mantissa), exponent - 23);
}

int32_t DoubleToKG(double value, uint16_t &high, uint16_t &low)
{
    if (!std::isfinite(value))
        return kValueRange;
    if (value == 0) { // zero as the CPU keeps it
        high = 0x8000;
        low = 0;
        return kValueOk;
    }
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent); // 0.5 <= fraction < 1
    // Scaling by 2^23 puts m in 2^22..2^23, with the top value reached only by rounding up.
    auto m = static_cast<int32_t>(std::nearbyint(std::ldexp(fraction, 23)));
    if (m == 1 << 23) { // rounded up to the next power of two
        // 2^23 would set the sign bit of the mantissa and read back as negative, so it is halved
        // and the exponent raised to match.
        m = 1 << 22;
        ++exponent;
    }
    int32_t mantissa = m;
    if (value < 0) {
        mantissa = -m;
        // -0.5 * 2^e is written normalised as -1 * 2^(e-1) while the exponent allows it
        if (m == 1 << 22 && exponent - 1 >= -128) {
            // For -1 the value enters as -0.5 * 2^1 and leaves as -1 * 2^0, which is coded as
            // 0x0080 0x0000.
            mantissa = -(1 << 23);
            --exponent;
        }
    }
    // Must come after rounding and normalising, since both can change the exponent: -2^127 starts
    // at 128, ends at 127 and is accepted, while +2^127 stays at 128 and is refused. Values too
    // small for the exponent are refused too, not turned into 0. On refusal high and low are left
    // as they were.
    if (exponent > 127 || exponent < -128)
        return kValueRange;
    // The masks cut both negative numbers down to their two's complement fields, so an exponent of
    // -1 is stored as 0xFF and does not spill into other bits.
    const uint32_t bits = static_cast<uint32_t>(exponent & 0xFF) << 24 | (static_cast<uint32_t>(mantissa) & 0xFFFFFFu);
    high = static_cast<uint16_t>(bits >> 16);
    low = static_cast<uint16_t>(bits);
    return kValueOk;
}

} // namespace sondrik
