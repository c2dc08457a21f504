#include "payload.h"

#include "item_value.h"

#include <sondrik.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

namespace gateway {

namespace {

bool wordArea(short type)
{
    return type == RK512_AREA_DW || type == RK512_AREA_T || type == RK512_AREA_Z || type >= RK512_AREA_EW;
}

// The library's codings: RK512_BCDToDecimal makes the BCD coding of a plain number,
// RK512_DecimalToBCD reads one.
int toBcd(int n)
{
    return RK512_BCDToDecimal(n);
}

int fromBcd(int coded)
{
    return RK512_DecimalToBCD(coded);
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

std::optional<long long> whole(std::string_view s, int base = 10)
{
    long long v = 0;
    if (s.empty() || s.size() > 12)
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// KT text "n.b": n 0..999, time base b 0..3.
std::optional<int> parseKt(std::string_view s)
{
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto n = whole(s.substr(0, dot));
    const auto b = whole(s.substr(dot + 1));
    if (!n || !b || *n < 0 || *n > 999 || *b < 0 || *b > 3 || s.substr(dot + 1).size() != 1)
        return std::nullopt;
    return static_cast<int>(*b << 12) | toBcd(static_cast<int>(*n));
}

// The value text of a request (no JSON around it).
SetRequest parseValueText(std::string_view text, const ItemConfig &item)
{
    SetRequest r;
    const std::string_view s = trim(text);
    std::optional<long long> v;
    if (startsWithNoCase(s, "KT")) {
        if (item.type != RK512_AREA_T) {
            r.error = "KT text is for timers";
            return r;
        }
        const auto kt = parseKt(trim(s.substr(2)));
        if (!kt) {
            r.error = "KT text must be n.b with n 0..999 and b 0..3";
            return r;
        }
        v = *kt;
    } else if (startsWithNoCase(s, "KZ")) {
        if (item.type != RK512_AREA_Z) {
            r.error = "KZ text is for counters";
            return r;
        }
        const auto n = whole(trim(s.substr(2)));
        if (!n || *n < 0 || *n > 999) {
            r.error = "KZ text must be 0..999";
            return r;
        }
        v = toBcd(static_cast<int>(*n));
    } else if (startsWithNoCase(s, "0X")) {
        v = whole(s.substr(2), 16);
        if (!v || s.size() < 3 || s[2] == '-' || s[2] == '+') {
            r.error = "bad hex number";
            return r;
        }
    } else if (item.type == RK512_AREA_T && s.find('.') != std::string_view::npos) {
        const auto kt = parseKt(s);
        if (!kt) {
            r.error = "KT text must be n.b with n 0..999 and b 0..3";
            return r;
        }
        v = *kt;
    } else {
        v = whole(s);
        if (!v) {
            r.error = "not a number";
            return r;
        }
    }
    const long long max = wordArea(item.type) ? 0xFFFF : 0xFF;
    const long long min = wordArea(item.type) ? -0x8000 : -0x80;
    if (*v < min || *v > max) {
        r.error = "value outside " + std::to_string(min) + ".." + std::to_string(max);
        return r;
    }
    r.ok = true;
    r.value = static_cast<int>(*v & max);
    return r;
}

// A small reader of one flat JSON object: string, number, true/false/null values.
class JsonObject {
public:
    // arrays: a member may be a flat array of numbers and strings, passed on as its text
    // from '[' to ']'.
    explicit JsonObject(std::string_view s, bool arrays = false) : s_(s), arrays_(arrays) {}

    // Calls f(key, valueText, isString) per member; false on malformed input.
    template <typename F>
    bool parse(F &&f)
    {
        skip();
        if (!eat('{'))
            return false;
        skip();
        if (eat('}'))
            return atEnd();
        for (;;) {
            std::string key;
            skip();
            if (!string(key))
                return false;
            skip();
            if (!eat(':'))
                return false;
            skip();
            std::string value;
            bool isString = false;
            if (peek() == '"') {
                if (!string(value))
                    return false;
                isString = true;
            } else if (arrays_ && peek() == '[') {
                const size_t start = i_++;
                while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '[' && s_[i_] != '{')
                    ++i_;
                if (!eat(']'))
                    return false;
                value = s_.substr(start, i_ - start);
            } else {
                const size_t start = i_;
                while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                                          s_[i_] == '+' || s_[i_] == '.'))
                    ++i_;
                if (i_ == start)
                    return false;
                value = s_.substr(start, i_ - start);
            }
            if (!f(key, value, isString))
                return false;
            skip();
            if (eat(','))
                continue;
            if (eat('}'))
                return atEnd();
            return false;
        }
    }

private:
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c)
    {
        if (peek() != c)
            return false;
        ++i_;
        return true;
    }
    void skip()
    {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
            ++i_;
    }
    bool atEnd()
    {
        skip();
        return i_ == s_.size();
    }
    bool string(std::string &out)
    {
        if (!eat('"'))
            return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const auto cp = i_ + 4 <= s_.size() ? whole(s_.substr(i_, 4), 16) : std::nullopt;
                if (!cp || s_[i_] == '-' || s_[i_] == '+')
                    return false;
                i_ += 4;
                // Kept as UTF-8 (surrogates as they are: an id is only echoed back).
                const unsigned u = static_cast<unsigned>(*cp);
                if (u < 0x80) {
                    out += static_cast<char>(u);
                } else if (u < 0x800) {
                    out += static_cast<char>(0xC0 | (u >> 6));
                    out += static_cast<char>(0x80 | (u & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (u >> 12));
                    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (u & 0x3F));
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    std::string_view s_;
    bool arrays_ = false;
    size_t i_ = 0;
};

// A request's "id" member, once, as JSON for its result: a string of at most 256
// characters or a whole number. False for a second id or any other value.
bool takeRequestId(const std::string &v, bool isString, bool &seen, std::string &id)
{
    if (seen)
        return false;
    seen = true;
    if (isString) {
        if (v.size() > 256)
            return false;
        id = jsonString(v);
        return true;
    }
    if (auto n = whole(v)) {
        id = std::to_string(*n);
        return true;
    }
    return false;
}

} // namespace

SetRequest parseSetPayload(std::string_view payload, const ItemConfig &item)
{
    const bool typed = item.s5Format != RK512_FORMAT_NONE || item.scale;
    // The value of a typed item, as its format takes it.
    const auto typedValue = [&](std::string_view text, Given given, SetRequest &r) {
        std::string why;
        if (auto words = encodeItem(item, text, given, why)) {
            r.ok = true;
            r.words = std::move(*words);
            r.value = r.words[0];
        } else {
            r.error = why;
        }
    };
    if (payload.size() > 4096) {
        SetRequest r;
        r.error = "payload too long";
        return r;
    }
    const std::string_view s = trim(payload);
    if (s.empty() || s.front() != '{') {
        if (!typed) {
            SetRequest r = parseValueText(s, item);
            if (r.ok)
                r.words = {r.value};
            return r;
        }
        SetRequest r;
        typedValue(s, Given::Bare, r);
        return r;
    }

    SetRequest r;
    std::optional<std::string> value;
    bool valueIsString = false;
    std::string id = "null";
    bool seenValue = false, seenId = false;
    JsonObject obj(s);
    const bool wellFormed = obj.parse([&](const std::string &key, const std::string &v, bool isString) {
        if (key == "value") {
            if (seenValue)
                return false;
            seenValue = true;
            if (!typed && !isString && (v == "true" || v == "false" || v == "null"))
                return false;
            value = v;
            valueIsString = isString;
        } else if (key == "id") {
            return takeRequestId(v, isString, seenId, id);
        }
        return true; // other members are ignored
    });
    if (!wellFormed) {
        r.error = "malformed JSON request";
        return r;
    }
    if (!value) {
        r.id = id;
        r.error = "no value";
        return r;
    }
    if (typed) {
        typedValue(*value, valueIsString ? Given::String : Given::Json, r);
    } else {
        r = parseValueText(*value, item);
        if (r.ok)
            r.words = {r.value};
    }
    r.id = id;
    return r;
}

namespace {

// One word of a served block: -32768..65535, decimal or 0x hex.
std::optional<int> servedWord(std::string_view s)
{
    s = trim(s);
    std::optional<long long> v;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        v = whole(s.substr(2), 16);
    else
        v = whole(s);
    if (!v || *v < -32768 || *v > 65535)
        return std::nullopt;
    return static_cast<int>(*v);
}

// Words separated by commas ("100,200,0x12C"), or a JSON array's inside whose elements may
// also be strings holding such a word.
bool servedWords(std::string_view list, std::vector<int> &out)
{
    out.clear();
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view one = trim(list.substr(0, comma));
        if (one.size() >= 2 && one.front() == '"' && one.back() == '"')
            one = one.substr(1, one.size() - 2);
        const auto v = servedWord(one);
        if (!v || out.size() >= 2048)
            return false;
        out.push_back(*v);
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

} // namespace

ServedSetRequest parseServedSetPayload(std::string_view payload)
{
    ServedSetRequest r;
    if (payload.size() > 65536) {
        r.error = "payload too long";
        return r;
    }
    const std::string_view s = trim(payload);
    if (s.empty() || s.front() != '{') {
        if (!servedWords(s, r.values))
            r.error = "not words: want numbers -32768..65535 separated by commas, or a JSON request";
        else
            r.ok = true;
        return r;
    }
    std::optional<std::string> values;
    std::string start, id = "null";
    bool seenValues = false, seenStart = false, seenId = false;
    JsonObject obj(s, true);
    const bool wellFormed = obj.parse([&](const std::string &key, const std::string &v, bool isString) {
        if (key == "values") {
            if (seenValues || isString || v.empty() || v.front() != '[')
                return false;
            seenValues = true;
            values = v.substr(1, v.size() - 2);
        } else if (key == "start") {
            if (seenStart || isString)
                return false;
            seenStart = true;
            start = v;
        } else if (key == "id") {
            return takeRequestId(v, isString, seenId, id);
        }
        return true; // other members are ignored
    });
    if (!wellFormed) {
        r.error = "malformed JSON request";
        return r;
    }
    r.id = id;
    if (!values) {
        r.error = "no values";
        return r;
    }
    if (!start.empty()) {
        const auto n = whole(start);
        if (!n || *n < 0 || *n > 2047) {
            r.error = "start is not a word number 0..2047";
            return r;
        }
        r.start = static_cast<int>(*n);
    }
    if (!servedWords(*values, r.values)) {
        r.error = "values are not words -32768..65535";
        return r;
    }
    r.ok = true;
    return r;
}

std::string jsonString(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string formatValue(int value, const ItemConfig &item)
{
    char buf[32];
    switch (item.format) {
    case ValueFormat::Hex:
        std::snprintf(buf, sizeof buf, wordArea(item.type) ? "\"0x%04X\"" : "\"0x%02X\"", value);
        return buf;
    case ValueFormat::S5:
        if (item.type == RK512_AREA_T) {
            std::snprintf(buf, sizeof buf, "\"KT %03d.%d\"", fromBcd(value & 0x0FFF), (value >> 12) & 3);
            return buf;
        }
        if (item.type == RK512_AREA_Z) {
            std::snprintf(buf, sizeof buf, "\"KZ %03d\"", fromBcd(value & 0x0FFF));
            return buf;
        }
        break;
    case ValueFormat::Dec:
        break;
    }
    return std::to_string(value);
}

std::string isoTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

std::string itemStateJson(bool good, const std::vector<int> &words, int error, const ItemConfig &item,
                          const std::string &ts)
{
    return "{\"value\": " + (good ? valueJson(item, words) : std::string("null")) + ", \"quality\": \"" +
           (good ? "good" : "bad") + "\", \"error\": " + std::to_string(error) +
           ", \"ts\": " + (ts.empty() ? std::string("null") : "\"" + ts + "\"") +
           (item.unit.empty() ? std::string() : ", \"unit\": " + jsonString(item.unit)) + "}";
}

std::string setResultJson(const std::string &id, bool ok, int error, const std::string &text)
{
    return "{\"id\": " + id + ", \"ok\": " + (ok ? "true" : "false") + ", \"error\": " + std::to_string(error) +
           ", \"text\": " + jsonString(text) + "}";
}

} // namespace gateway
