#include "operand.h"

#include <cctype>
#include <cstdlib>

namespace rk512cli {

namespace {

struct Prefix {
    const char *name;
    short type;
};

// Longer names first so that "PE" is not taken for a shorter one.
constexpr Prefix kPrefixes[] = {{"EB", 1}, {"AB", 2}, {"MB", 3}, {"EW", 6}, {"AW", 7}, {"MW", 8},
                                {"PE", 9}, {"PA", 10}, {"T", 4},  {"Z", 5}};

std::string Upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A decimal number 0..32767 making up the whole of `s`.
std::optional<short> Number(const std::string &s)
{
    if (s.empty() || s.size() > 5)
        return std::nullopt;
    long v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 32767)
        return std::nullopt;
    return static_cast<short>(v);
}

std::optional<int> Value(const std::string &s)
{
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
    if (!end || *end != '\0' || v < -2147483648LL || v > 4294967295LL)
        return std::nullopt;
    return static_cast<int>(static_cast<long long>(static_cast<unsigned>(v)));
}

} // namespace

std::optional<Operand> ParseOperand(const std::string &text)
{
    const std::string t = Upper(text);
    if (t.rfind("DB", 0) == 0) {
        const auto dot = t.find(".DW");
        if (dot == std::string::npos)
            return std::nullopt;
        const auto db = Number(t.substr(2, dot - 2));
        const auto dw = Number(t.substr(dot + 3));
        if (!db || !dw)
            return std::nullopt;
        return Operand{0, *db, *dw};
    }
    for (const auto &p : kPrefixes) {
        const std::string name = p.name;
        if (t.rfind(name, 0) == 0) {
            const auto n = Number(t.substr(name.size()));
            if (!n)
                return std::nullopt;
            return Operand{p.type, 0, *n};
        }
    }
    return std::nullopt;
}

std::string FormatOperand(const Operand &op)
{
    static const char *names[] = {"DW", "EB", "AB", "MB", "T", "Z", "EW", "AW", "MW", "PE", "PA"};
    if (op.type == 0)
        return "DB" + std::to_string(op.db) + ".DW" + std::to_string(op.number);
    if (op.type < 0 || op.type > 10)
        return "?" + std::to_string(op.number);
    return names[op.type] + std::to_string(op.number);
}

std::optional<std::pair<Operand, int>> ParseAssignment(const std::string &text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    const auto op = ParseOperand(text.substr(0, eq));
    const auto v = Value(text.substr(eq + 1));
    if (!op || !v)
        return std::nullopt;
    return std::make_pair(*op, *v);
}

Operand Offset(const Operand &op, int n)
{
    Operand o = op;
    const int step = (op.type >= 6 && op.type <= 10) ? 2 : 1;
    o.number = static_cast<short>(op.number + n * step);
    return o;
}

} // namespace rk512cli
