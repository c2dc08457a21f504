#include "item_value.h"

#include "payload.h"

#include <sondrik.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace gateway {

namespace {

bool wordArea(short type)
{
    return type == RK512_AREA_DW || type == RK512_AREA_T || type == RK512_AREA_Z || type >= RK512_AREA_EW;
}

std::string formatText(int format, int length, int what)
{
    char buf[160];
    return RK512_FormatText(format, length, what, buf, sizeof buf) >= 0 ? buf : "";
}

std::string wordsText(const ItemConfig &item, const std::vector<int> &words, int flags)
{
    const int n = static_cast<int>(words.size());
    const int size = RK512_WordsToText(item.s5Format, item.s5Length, words.data(), n, flags, nullptr, 0);
    if (size < 0)
        return {};
    std::string s(static_cast<size_t>(size) + 1, '\0');
    s.resize(static_cast<size_t>(std::max(
        0, RK512_WordsToText(item.s5Format, item.s5Length, words.data(), n, flags, s.data(), static_cast<int>(s.size())))));
    return s;
}

double scaled(const Scale &s, double raw)
{
    return s.low + (raw - s.rawLow) * (s.high - s.low) / (s.rawHigh - s.rawLow);
}

double unscaled(const Scale &s, double value)
{
    return s.rawLow + (value - s.low) * (s.rawHigh - s.rawLow) / (s.high - s.low);
}

std::optional<double> number(std::string_view t)
{
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ')
        t.remove_suffix(1);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    double v = 0;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        unsigned long long h = 0;
        const auto [end, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), h, 16);
        if (ec != std::errc() || end != t.data() + t.size() || h > 0xFFFFFFFFull)
            return std::nullopt;
        return static_cast<double>(h);
    }
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return v;
}

// The raw range of the older formats, a byte or a word as the write of a raw value takes it.
void rawRange(const ItemConfig &item, long long &min, long long &max)
{
    max = wordArea(item.type) ? 0xFFFF : 0xFF;
    min = wordArea(item.type) ? -0x8000 : -0x80;
}

} // namespace

std::string numberText(double v)
{
    if (!std::isfinite(v))
        return "null";
    if (std::fabs(v) < 1e15 && v == std::trunc(v))
        return std::to_string(static_cast<long long>(v));
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "null";
}

namespace {

// KY (two bytes) and KM (a bit pattern) are no numbers: their value is their text.
bool shownAsText(int format)
{
    return format == RK512_FORMAT_KC || format == RK512_FORMAT_KY || format == RK512_FORMAT_KM;
}

} // namespace

ValueKind itemKind(const ItemConfig &item)
{
    if (item.s5Format == RK512_FORMAT_BIT)
        return ValueKind::Bool;
    if (shownAsText(item.s5Format) && !item.scale)
        return ValueKind::Text;
    if (item.scale || RK512_FormatKind(item.s5Format) == RK512_KIND_REAL)
        return ValueKind::Real;
    return ValueKind::Integer;
}

int itemWords(const ItemConfig &item)
{
    if (item.s5Format == RK512_FORMAT_NONE || item.s5Format == RK512_FORMAT_BIT)
        return 1;
    return std::max(1, RK512_FormatWords(item.s5Format, item.s5Length));
}

ItemValue decodeItem(const ItemConfig &item, const std::vector<int> &words)
{
    ItemValue v;
    v.kind = itemKind(item);
    if (words.empty())
        return v;
    if (item.s5Format == RK512_FORMAT_NONE) {
        v.number = words[0];
    } else if (item.s5Format == RK512_FORMAT_BIT) {
        v.number = (words[0] >> item.s5Length) & 1;
    } else if (v.kind == ValueKind::Text) {
        v.text = wordsText(item, words, RK512_TEXT_BARE);
    } else if (RK512_WordsToNumber(item.s5Format, item.s5Length, words.data(), static_cast<int>(words.size()),
                                   &v.number) != RK512_VALUE_OK) {
        v.number = std::numeric_limits<double>::quiet_NaN();
    }
    if (item.scale && v.kind == ValueKind::Real)
        v.number = scaled(*item.scale, v.number);
    return v;
}

std::string valueJson(const ItemConfig &item, const std::vector<int> &words)
{
    if (words.empty())
        return "null";
    if (item.s5Format == RK512_FORMAT_NONE && !item.scale)
        return formatValue(words[0], item); // the older formats, as they always were
    const ItemValue v = decodeItem(item, words);
    switch (v.kind) {
    case ValueKind::Bool:
        return v.number != 0 ? "true" : "false";
    case ValueKind::Text:
        return jsonString(v.text);
    case ValueKind::Real:
        // An S5 floating point number has a float's precision at most: the shortest text
        // of the float, not sixteen digits of the double it was widened to.
        if (!item.scale && std::isfinite(v.number) && std::fabs(v.number) >= 1e-37 && std::fabs(v.number) <= 1e38)
            return [](float f) {
                char buf[32];
                const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
                return ec == std::errc() ? std::string(buf, end) : std::string("null");
            }(static_cast<float>(v.number));
        return numberText(v.number);
    case ValueKind::Integer:
        break;
    }
    return numberText(v.number);
}

std::string valueText(const ItemConfig &item, const std::vector<int> &words)
{
    if (words.empty())
        return "";
    if (item.scale)
        return valueJson(item, words);
    if (item.s5Format == RK512_FORMAT_NONE) {
        std::string s = formatValue(words[0], item);
        if (s.size() >= 2 && s.front() == '"')
            s = s.substr(1, s.size() - 2);
        return s;
    }
    if (item.s5Format == RK512_FORMAT_BIT)
        return ((words[0] >> item.s5Length) & 1) ? "1" : "0";
    return wordsText(item, words, 0);
}

std::string formatName(const ItemConfig &item)
{
    static const char *const older[] = {"dec", "hex", "s5"};
    if (item.s5Format == RK512_FORMAT_NONE)
        return older[static_cast<int>(item.format)];
    if (item.s5Format == RK512_FORMAT_BIT)
        return "bit";
    std::string name = formatText(item.s5Format, 0, RK512_FORMAT_NAME);
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (item.s5Format == RK512_FORMAT_KC)
        return "kc";
    return name;
}

std::optional<std::vector<int>> encodeItem(const ItemConfig &item, std::string_view value, Given given,
                                           std::string &why)
{
    const std::string shown(value.substr(0, 64));
    const std::string name = item.s5Format == RK512_FORMAT_NONE
                                 ? std::string(wordArea(item.type) ? "a word" : "a byte")
                                 : formatText(item.s5Format, item.s5Length, RK512_FORMAT_NAME);
    if (item.s5Format == RK512_FORMAT_BIT) {
        if (value == "true" || value == "1")
            return std::vector<int>{1};
        if (value == "false" || value == "0")
            return std::vector<int>{0};
        why = "a bit takes true or false (or 1 or 0), not '" + shown + "'";
        return std::nullopt;
    }
    if (given == Given::Json && (value == "true" || value == "false" || value == "null" || item.s5Format == RK512_FORMAT_KC)) {
        why = name + " takes " + (item.s5Format == RK512_FORMAT_KC ? "a text" : "a number") + ", not " + shown;
        return std::nullopt;
    }
    if (value.find('\0') != std::string_view::npos) { // the library's texts end there
        why = name + " takes no NUL character";
        return std::nullopt;
    }
    std::vector<int> words(static_cast<size_t>(itemWords(item)), 0);
    if (item.s5Format == RK512_FORMAT_KC) {
        const std::string text(value);
        const int r = RK512_TextToWords(item.s5Format, item.s5Length, text.c_str(), RK512_TEXT_BARE, words.data(),
                                        static_cast<int>(words.size()));
        if (r == RK512_VALUE_OK)
            return words;
        why = name + " takes " + formatText(item.s5Format, item.s5Length, RK512_FORMAT_RANGE) + ", not '" + shown + "'";
        return std::nullopt;
    }
    std::optional<double> v = number(value);
    if (item.scale) {
        if (!v || !std::isfinite(*v)) {
            why = "a scaled value takes a number, not '" + shown + "'";
            return std::nullopt;
        }
        const Scale &s = *item.scale;
        const double raw = std::nearbyint(unscaled(s, *v) * 1e6) / 1e6; // an exact end stays exact
        v = item.s5Format == RK512_FORMAT_KG ? raw : std::round(raw);
        if (!std::isfinite(*v)) {
            why = "the value " + shown + " has no raw value";
            return std::nullopt;
        }
    }
    const auto rangeError = [&] {
        std::string range;
        if (item.s5Format == RK512_FORMAT_NONE) {
            long long min = 0, max = 0;
            rawRange(item, min, max);
            range = std::to_string(min) + ".." + std::to_string(max);
        } else {
            range = formatText(item.s5Format, item.s5Length, RK512_FORMAT_RANGE);
        }
        why = name + " takes " + range + (item.scale ? " (raw)" : "") + ", not '" + shown + "'";
        if (item.scale)
            why += " (" + numberText(*v) + " raw)";
    };
    if (item.s5Format == RK512_FORMAT_NONE) { // a raw value with a scale
        long long min = 0, max = 0;
        rawRange(item, min, max);
        if (!v || *v < static_cast<double>(min) || *v > static_cast<double>(max)) {
            rangeError();
            return std::nullopt;
        }
        words[0] = static_cast<int>(static_cast<long long>(*v) & max);
        return words;
    }
    const auto fromText = [&] { // a STEP 5 text: KG +0.1250000+02, KT 123.2, KY 12,255, KH 1A2F ...
        return RK512_TextToWords(item.s5Format, item.s5Length, std::string(value).c_str(), 0, words.data(),
                                 static_cast<int>(words.size()));
    };
    const auto fromNumber = [&] {
        return v ? RK512_NumberToWords(item.s5Format, item.s5Length, *v, words.data(), static_cast<int>(words.size()))
                 : RK512_VALUE_SYNTAX;
    };
    int r = RK512_VALUE_SYNTAX;
    if (item.scale || given == Given::Json) {
        r = fromNumber();
    } else if (given == Given::String) {
        r = fromText();
        if (r == RK512_VALUE_SYNTAX)
            r = fromNumber();
    } else {
        r = v ? fromNumber() : fromText();
    }
    if (r == RK512_VALUE_OK)
        return words;
    if (r == RK512_VALUE_RANGE) {
        rangeError();
    } else {
        why = name + " takes " + formatText(item.s5Format, item.s5Length, RK512_FORMAT_RANGE) + ", not '" + shown +
              "' (e.g. " + formatText(item.s5Format, item.s5Length, RK512_FORMAT_EXAMPLE) + ")";
    }
    return std::nullopt;
}

} // namespace gateway
