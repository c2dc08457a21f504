#include "s5sim/values.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace s5sim {

namespace {

constexpr int kBlockWords = 2048; // words of a data block (see memory.h)
constexpr int kAreaBytes = 256;

std::string Upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string WithoutBlanks(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

std::string Trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A decimal number of digits only, within lo..hi.
std::optional<long long> Decimal(const std::string &s, long long lo, long long hi, bool sign = false)
{
    size_t i = 0;
    if (sign && !s.empty() && (s[0] == '+' || s[0] == '-'))
        i = 1;
    if (i >= s.size() || s.size() - i > 12)
        return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k])))
            return std::nullopt;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

// A number as --set has always taken it: decimal, 0x hex or 0 octal.
std::optional<long> Integer(const std::string &s, long lo, long hi)
{
    if (s.empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return v;
}

struct FormatName {
    const char *name;
    Format format;
    int words; // 0: KC (its length)
    const char *range;
};

const FormatName kFormats[] = {
    {"KF", Format::KF, 1, "-32768..+32767"},
    {"KH", Format::KH, 1, "0000..FFFF"},
    {"KY", Format::KY, 1, "0..255,0..255"},
    {"KM", Format::KM, 1, "16 binary digits"},
    {"KT", Format::KT, 1, "0.0..999.3"},
    {"KZ", Format::KZ, 1, "0..999"},
    {"KG", Format::KG, 2, "0 or +-1.469368e-39..+-1.701412e+38"},
    {"DD", Format::DD, 2, "-2147483648..2147483647"},
    {"DW32", Format::DW32, 2, "0..4294967295"},
};

const FormatName *Row(Format f)
{
    for (const auto &r : kFormats)
        if (r.format == f)
            return &r;
    return nullptr;
}

std::string RangeText(const ValueOperand &op)
{
    if (op.format == Format::KC)
        return "up to " + std::to_string(op.length) + " characters of ISO 8859-1";
    if (op.format == Format::Bit)
        return "0 or 1";
    if (op.format == Format::Raw)
        return op.bytes && op.units == 1 ? "0..255" : "0..65535";
    return Row(op.format)->range;
}

// The value text without the format's name in front (KF +2 -> +2, KG 1234567+2 -> ...).
std::string StripName(const std::string &text, const char *name)
{
    const std::string t = Trim(text);
    const size_t n = std::strlen(name);
    if (t.size() >= n && Upper(t.substr(0, n)) == name)
        return Trim(t.substr(n));
    return t;
}

// UTF-8 to ISO 8859-1; false for a character beyond it or broken UTF-8.
bool ToLatin1(const std::string &s, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() &&
                   (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string FromLatin1(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int Bcd(int v)
{
    return (v / 100) << 8 | (v / 10 % 10) << 4 | v % 10;
}

// The number of three BCD digits; -1 when a digit is above 9.
int FromBcd(int w)
{
    const int a = w >> 8 & 0xF, b = w >> 4 & 0xF, c = w & 0xF;
    return a > 9 || b > 9 || c > 9 ? -1 : a * 100 + b * 10 + c;
}

// A KG value: STEP 5's form (+0.1234567+03, 1234567+2: digits after "0.", then the
// exponent of ten with its sign) or a plain decimal number (12.5, -1.5e3).
std::optional<double> KgNumber(const std::string &text)
{
    const std::string t = WithoutBlanks(text);
    if (t.empty())
        return std::nullopt;
    const auto exp = t.find_last_of("+-");
    const bool step5 = exp != std::string::npos && exp > 0 && t[exp - 1] != 'e' && t[exp - 1] != 'E';
    if (step5) {
        std::string mant = t.substr(0, exp);
        const auto e = Decimal(t.substr(exp), -99, 99, true);
        if (!e || (t.size() - exp) > 3)
            return std::nullopt;
        bool negative = false;
        if (mant[0] == '+' || mant[0] == '-') {
            negative = mant[0] == '-';
            mant.erase(0, 1);
        }
        if (mant.rfind("0.", 0) == 0)
            mant.erase(0, 2);
        if (mant.empty() || mant.size() > 16 || mant.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const double v = std::strtod(("0." + mant + "e" + std::to_string(*e)).c_str(), nullptr);
        return negative ? -v : v;
    }
    // Plain decimal: digits, a point and an exponent only (no "inf", "nan" or hex).
    if (t.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (*end != '\0' || end == t.c_str())
        return std::nullopt;
    return v; // HUGE_VAL on overflow: refused by its range
}

std::string KgText(double v)
{
    if (v == 0)
        return "KG +0.0000000+00";
    // d.dddddde+XX has the seven digits rounded to nearest: 0.ddddddd x 10^(XX+1).
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6e", std::fabs(v));
    const int e = std::atoi(std::strchr(buf, 'e') + 1) + 1;
    std::string digits = std::string(1, buf[0]) + std::string(buf + 2, 6);
    char out[48];
    std::snprintf(out, sizeof out, "KG %c0.%s%c%02d", v < 0 ? '-' : '+', digits.c_str(), e < 0 ? '-' : '+',
                  std::abs(e));
    return out;
}

} // namespace

std::optional<std::pair<uint16_t, uint16_t>> EncodeKG(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    if (value == 0)
        return std::make_pair(uint16_t{0x8000}, uint16_t{0x0000});
    int e = 0;
    const double f = std::frexp(std::fabs(value), &e); // |value| = f x 2^e, 0.5 <= f < 1
    long m = 0;
    if (value > 0) {
        m = std::lrint(std::ldexp(f, 23)); // 2^22 .. 2^23, ties to even
        if (m == 1L << 23) { // rounded up to 1.0: 0.5 x 2^(e+1)
            m = 1L << 22;
            ++e;
        }
    } else {
        // A negative mantissa lies in -1 .. -0.5 (exclusive): -0.5 x 2^e is -1 x 2^(e-1).
        m = -std::lrint(std::ldexp(f, 23));
        if (m == -(1L << 22) && e - 1 >= -128) {
            m = -(1L << 23);
            --e;
        }
    }
    if (e > 127 || e < -128)
        return std::nullopt;
    const uint32_t bits = (static_cast<uint32_t>(e & 0xFF) << 24) | (static_cast<uint32_t>(m) & 0xFFFFFF);
    return std::make_pair(static_cast<uint16_t>(bits >> 16), static_cast<uint16_t>(bits & 0xFFFF));
}

double DecodeKG(uint16_t high, uint16_t low)
{
    const int e = static_cast<int8_t>(high >> 8);
    int32_t m = static_cast<int32_t>((static_cast<uint32_t>(high & 0xFF) << 16) | low);
    if (m & 0x800000)
        m -= 0x1000000;
    return std::ldexp(static_cast<double>(m), e - 23);
}

std::optional<ValueOperand> ParseValueOperand(const std::string &text, std::string &why)
{
    ValueOperand op;
    op.label = Upper(WithoutBlanks(text));
    std::string base = op.label, suffix;
    if (const auto colon = base.find(':'); colon != std::string::npos) {
        suffix = base.substr(colon + 1);
        base.resize(colon);
    }
    const auto bad = [&](const std::string &reason) -> std::optional<ValueOperand> {
        why = "'" + text + "': " + reason;
        return std::nullopt;
    };
    const char *kinds = "DB10.DW0, DB10.DD4, DB10.DW3.15, EB3, MW10, MD10, M7.3, T5, Z5, PE0, PA0";
    enum { Byte, Word, Double, Bit } kind = Word;
    std::string number, bitText;
    if (base.rfind("DB", 0) == 0) {
        const auto dot = base.find('.');
        if (dot == std::string::npos)
            return bad(std::string("no operand (") + kinds + ")");
        const auto block = Decimal(base.substr(2, dot - 2), 0, 255);
        if (!block)
            return bad("data block 0..255");
        op.db = static_cast<int>(*block);
        std::string rest = base.substr(dot + 1);
        if (rest.rfind("DD", 0) == 0) {
            kind = Double;
            number = rest.substr(2);
        } else if (rest.rfind("DW", 0) == 0) {
            number = rest.substr(2);
        } else {
            return bad(std::string("no operand (") + kinds + ")");
        }
        if (const auto b = number.find('.'); b != std::string::npos) {
            if (kind == Double)
                return bad("a bit is of a data word (DB10.DW3.15)");
            kind = Bit;
            bitText = number.substr(b + 1);
            number.resize(b);
        }
        op.area = Area::DB;
    } else {
        struct Prefix {
            const char *name;
            Area area;
            int kind;
        };
        static const Prefix kPrefixes[] = {
            {"PE", Area::PE, Byte}, {"PA", Area::PA, Byte}, {"EB", Area::E, Byte},   {"AB", Area::A, Byte},
            {"MB", Area::M, Byte},  {"EW", Area::E, Word},  {"AW", Area::A, Word},   {"MW", Area::M, Word},
            {"ED", Area::E, Double}, {"AD", Area::A, Double}, {"MD", Area::M, Double}, {"T", Area::T, Word},
            {"Z", Area::Z, Word},   {"E", Area::E, Bit},    {"A", Area::A, Bit},     {"M", Area::M, Bit},
        };
        const Prefix *p = nullptr;
        for (const auto &k : kPrefixes)
            if (base.rfind(k.name, 0) == 0) {
                p = &k;
                break;
            }
        if (!p)
            return bad(std::string("no operand (") + kinds + ")");
        op.area = p->area;
        kind = static_cast<decltype(kind)>(p->kind);
        number = base.substr(std::strlen(p->name));
        if (kind == Bit) {
            const auto b = number.find('.');
            if (b == std::string::npos)
                return bad(std::string("no operand (") + kinds + ")");
            bitText = number.substr(b + 1);
            number.resize(b);
        }
    }
    const auto address = Decimal(number, 0, 255);
    if (!address)
        return bad("address 0..255");
    op.address = static_cast<int>(*address);
    op.bytes = op.area != Area::DB && op.area != Area::T && op.area != Area::Z;

    if (kind == Bit) {
        const auto bit = Decimal(bitText, 0, op.bytes ? 7 : 15);
        if (!bit)
            return bad(op.bytes ? "bit 0..7 of a byte" : "bit 0..15 of a data word");
        if (!suffix.empty())
            return bad("a bit takes no format");
        op.format = Format::Bit;
        op.length = static_cast<int>(*bit);
        op.units = 1;
        return op;
    }
    if (kind == Byte) {
        if (!suffix.empty())
            return bad("a byte takes no format (a word does: MW10:KF)");
        op.units = 1;
        return op;
    }
    int words = kind == Double ? 2 : 1;
    op.format = kind == Double ? Format::DD : Format::Raw;
    if (!suffix.empty()) {
        if (suffix.rfind("KC", 0) == 0) {
            const auto n = Decimal(suffix.substr(2).empty() ? "2" : suffix.substr(2), 1, 256);
            if (!n)
                return bad("KC takes 1..256 characters (KC16)");
            if (kind == Double || op.area == Area::T || op.area == Area::Z)
                return bad("a text is of data words or flag, input and output words (DB10.DW0:KC16)");
            op.format = Format::KC;
            op.length = static_cast<int>(*n);
            words = (op.length + 1) / 2;
        } else {
            const FormatName *f = nullptr;
            for (const auto &r : kFormats)
                if (suffix == r.name)
                    f = &r;
            if (!f)
                return bad("unknown format '" + suffix + "' (KF KH KY KM KC<n> KT KZ KG DD DW32)");
            if (kind == Double && f->words != 2)
                return bad("a double word takes KG, DD or DW32");
            if (f->words == 2 && (op.area == Area::T || op.area == Area::Z))
                return bad("timers and counters take no two-word format");
            op.format = f->format;
            words = f->words;
        }
    }
    op.units = op.bytes ? 2 * words : words;
    if (op.address + op.units > (op.bytes ? kAreaBytes : op.area == Area::DB ? kBlockWords : kAreaBytes))
        return bad("runs past the end of its area");
    return op;
}

std::optional<std::vector<uint16_t>> EncodeValue(const ValueOperand &op, const std::string &text, std::string &why)
{
    const auto refused = [&]() -> std::optional<std::vector<uint16_t>> {
        why = op.label + " takes " + RangeText(op) + ", not '" + text + "'";
        return std::nullopt;
    };
    const auto one = [](long long v) { return std::optional<std::vector<uint16_t>>(std::vector<uint16_t>{static_cast<uint16_t>(v)}); };
    switch (op.format) {
    case Format::Raw: {
        const auto v = Integer(Trim(text), 0, op.bytes && op.units == 1 ? 0xFF : 0xFFFF);
        return v ? one(*v) : refused();
    }
    case Format::Bit: {
        const std::string t = Upper(Trim(text));
        if (t == "1" || t == "TRUE")
            return one(1);
        if (t == "0" || t == "FALSE")
            return one(0);
        return refused();
    }
    case Format::KF: {
        const auto v = Decimal(WithoutBlanks(StripName(text, "KF")), -32768, 32767, true);
        return v ? one(*v & 0xFFFF) : refused();
    }
    case Format::KH: {
        const std::string t = StripName(text, "KH");
        if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return refused();
        return one(std::strtol(t.c_str(), nullptr, 16));
    }
    case Format::KY: {
        const std::string t = WithoutBlanks(StripName(text, "KY"));
        const auto comma = t.find(',');
        if (comma == std::string::npos)
            return refused();
        const auto hi = Decimal(t.substr(0, comma), 0, 255), lo = Decimal(t.substr(comma + 1), 0, 255);
        return hi && lo ? one(*hi << 8 | *lo) : refused();
    }
    case Format::KM: {
        const std::string t = WithoutBlanks(StripName(text, "KM"));
        if (t.empty() || t.size() > 16 || t.find_first_not_of("01") != std::string::npos)
            return refused();
        return one(std::strtol(t.c_str(), nullptr, 2));
    }
    case Format::KT: {
        const std::string t = WithoutBlanks(StripName(text, "KT"));
        const auto dot = t.find('.');
        if (dot == std::string::npos)
            return refused();
        const auto v = Decimal(t.substr(0, dot), 0, 999), base = Decimal(t.substr(dot + 1), 0, 3);
        return v && base ? one(*base << 12 | Bcd(static_cast<int>(*v))) : refused();
    }
    case Format::KZ: {
        const auto v = Decimal(WithoutBlanks(StripName(text, "KZ")), 0, 999);
        return v ? one(Bcd(static_cast<int>(*v))) : refused();
    }
    case Format::KG: {
        auto v = KgNumber(StripName(text, "KG"));
        // The largest value shows as +0.1701412+39, above it by less than the seventh
        // digit: what STEP 5 shows is taken as that value.
        const double largest = std::ldexp(1.0 - std::ldexp(1.0, -23), 127);
        if (v && *v > largest && *v < 0.17014125e39)
            v = largest;
        const auto kg = v ? EncodeKG(*v) : std::nullopt;
        if (!kg)
            return refused();
        return std::vector<uint16_t>{kg->first, kg->second};
    }
    case Format::DD:
    case Format::DW32: {
        const bool dd = op.format == Format::DD;
        const auto v = Decimal(WithoutBlanks(StripName(text, dd ? "DD" : "DW32")), dd ? -2147483648LL : 0,
                               dd ? 2147483647LL : 4294967295LL, dd);
        if (!v)
            return refused();
        const auto u = static_cast<uint32_t>(*v);
        return std::vector<uint16_t>{static_cast<uint16_t>(u >> 16), static_cast<uint16_t>(u & 0xFFFF)};
    }
    case Format::KC: {
        std::string t = StripName(text, "KC");
        if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'')
            t = t.substr(1, t.size() - 2);
        else
            t = text; // the bare text, blanks and all
        std::string latin;
        if (!ToLatin1(t, latin) || latin.size() > static_cast<size_t>(op.length))
            return refused();
        latin.resize(static_cast<size_t>((op.length + 1) / 2 * 2), ' ');
        std::vector<uint16_t> words;
        for (size_t i = 0; i < latin.size(); i += 2)
            words.push_back(static_cast<uint16_t>(static_cast<unsigned char>(latin[i]) << 8 |
                                                  static_cast<unsigned char>(latin[i + 1])));
        return words;
    }
    }
    return refused();
}

std::string DecodeValue(const ValueOperand &op, const std::vector<uint16_t> &words)
{
    const unsigned w = words.empty() ? 0 : words[0];
    char buf[64];
    switch (op.format) {
    case Format::Raw:
    case Format::Bit:
        return std::to_string(w);
    case Format::KF:
        std::snprintf(buf, sizeof buf, "KF %+d", static_cast<int16_t>(w));
        return buf;
    case Format::KH:
        std::snprintf(buf, sizeof buf, "KH %04X", w);
        return buf;
    case Format::KY:
        std::snprintf(buf, sizeof buf, "KY %u,%u", w >> 8, w & 0xFF);
        return buf;
    case Format::KM: {
        std::string s = "KM ";
        for (int b = 15; b >= 0; --b) {
            s += (w >> b & 1) ? '1' : '0';
            if (b == 8)
                s += ' ';
        }
        return s;
    }
    case Format::KT:
        if (FromBcd(w & 0xFFF) < 0)
            break;
        std::snprintf(buf, sizeof buf, "KT %d.%u", FromBcd(w & 0xFFF), w >> 12 & 3);
        return buf;
    case Format::KZ:
        if (FromBcd(w & 0xFFF) < 0)
            break;
        std::snprintf(buf, sizeof buf, "KZ %d", FromBcd(w & 0xFFF));
        return buf;
    case Format::KG:
        return KgText(DecodeKG(static_cast<uint16_t>(w), words.size() > 1 ? words[1] : 0));
    case Format::DD:
    case Format::DW32: {
        const uint32_t u = w << 16 | (words.size() > 1 ? words[1] : 0u);
        if (op.format == Format::DD)
            std::snprintf(buf, sizeof buf, "%+ld", static_cast<long>(static_cast<int32_t>(u)));
        else
            std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(u));
        return buf;
    }
    case Format::KC: {
        std::string latin;
        for (uint16_t x : words) {
            latin += static_cast<char>(x >> 8);
            latin += static_cast<char>(x & 0xFF);
        }
        latin.resize(std::min(latin.size(), static_cast<size_t>(op.length)));
        return "KC '" + FromLatin1(latin) + "'";
    }
    }
    std::snprintf(buf, sizeof buf, "0x%04X (no value of its format)", w);
    return buf;
}

std::vector<uint16_t> Load(const Simulator &sim, const ValueOperand &op)
{
    if (op.format == Format::Bit) {
        const unsigned whole = op.bytes ? sim.byte(op.area, op.address) : sim.word(op.area, op.db, op.address);
        return {static_cast<uint16_t>(whole >> op.length & 1)};
    }
    if (op.bytes && op.units == 1)
        return {sim.byte(op.area, op.address)};
    std::vector<uint16_t> words;
    const int n = op.bytes ? op.units / 2 : op.units;
    for (int i = 0; i < n; ++i)
        words.push_back(sim.word(op.area, op.db, op.address + (op.bytes ? 2 * i : i)));
    return words;
}

void Store(Simulator &sim, const ValueOperand &op, const std::vector<uint16_t> &words)
{
    if (words.empty())
        return;
    if (op.format == Format::Bit) {
        const unsigned mask = 1u << op.length;
        if (op.bytes) {
            const unsigned b = sim.byte(op.area, op.address);
            sim.setByte(op.area, op.address, static_cast<uint8_t>(words[0] ? b | mask : b & ~mask));
        } else {
            const unsigned w = sim.word(op.area, op.db, op.address);
            sim.setWord(op.area, op.db, op.address, static_cast<uint16_t>(words[0] ? w | mask : w & ~mask));
        }
        return;
    }
    if (op.bytes && op.units == 1) {
        sim.setByte(op.area, op.address, static_cast<uint8_t>(words[0]));
        return;
    }
    if (op.area == Area::DB) {
        sim.setWords(op.db, op.address, words);
        return;
    }
    for (size_t i = 0; i < words.size(); ++i)
        sim.setWord(op.area, op.db, op.address + static_cast<int>(op.bytes ? 2 * i : i), words[i]);
}

} // namespace s5sim
