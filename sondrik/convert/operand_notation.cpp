#include "convert/operand_notation.h"

#include <cctype>

namespace sondrik {

namespace {

constexpr int32_t kHighest = 255; // block and address fields of the RK 512 header are 8 bits

// Area names, index = area type. "DW" stands after "DBn." for the data block words.
constexpr const char *kNames[] = {"DW", "EB", "AB", "MB", "T", "Z", "EW", "AW", "MW", "PE", "PA"};


// Reads the decimal number at the start of `s` (at least one digit); kOperandRange when it
// exceeds 255.
int32_t TakeNumber(std::string_view &s, int16_t &value)
{
    size_t n = 0;
    int32_t v = 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) {
        if (v <= kHighest)
            v = v * 10 + (s[n] - '0');
        ++n;
    }
    if (n == 0)
        return kOperandNumber;
    s.remove_prefix(n);
    if (v > kHighest)
        return kOperandRange;
    value = static_cast<int16_t>(v);
    return kOperandOk;
}

bool TakePrefix(std::string_view &s, std::string_view prefix)
{
    if (s.substr(0, prefix.size()) != prefix)
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

} // namespace

int32_t ParseOperand(std::string_view text, Operand &out)
{
    const std::string compact = CompactOperandText(text);
    std::string_view s = compact;
    Operand op;
    int32_t r = kOperandOk;
    if (TakePrefix(s, "DB")) {
        if ((r = TakeNumber(s, op.db)) != kOperandOk)
            return r;
        TakePrefix(s, ".");
        if (!TakePrefix(s, "DW"))
            return kOperandArea;
        op.type = 0;
    } else {
        bool found = false;
        // Two-letter names first, so that no shorter name takes their first letter.
        for (int16_t t = 10; t >= 1 && !found; --t)
            if (std::string_view(kNames[t]).size() == 2 && TakePrefix(s, kNames[t])) {
                op.type = t;
                found = true;
            }
        for (int16_t t : {int16_t{4}, int16_t{5}})
            if (!found && TakePrefix(s, kNames[t])) {
                op.type = t;
                found = true;
            }
        if (!found)
            return kOperandArea;
    }
    if ((r = TakeNumber(s, op.address)) != kOperandOk)
        return r;
    if (!s.empty())
        return kOperandNumber;
    out = op;
    return kOperandOk;
}

std::string FormatOperand(int32_t type, int32_t db, int32_t address)
{
    if (type < 0 || type > 10 || address < 0 || address > kHighest)
        return {};
    if (type == 0) {
        if (db < 0 || db > kHighest)
            return {};
        return "DB" + std::to_string(db) + ".DW" + std::to_string(address);
    }
    return kNames[type] + std::to_string(address);
}

std::string CompactOperandText(std::string_view text)
{
    std::string s;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace sondrik
