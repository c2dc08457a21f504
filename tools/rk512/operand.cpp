#include "operand.h"

#include "sondrik.h"

#include <cstdlib>

namespace rk512cli {

namespace {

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
    Operand op;
    if (RK512_ParseOperand(text.c_str(), &op.type, &op.db, &op.number) != RK512_OPERAND_OK)
        return std::nullopt;
    return op;
}

std::string FormatOperand(const Operand &op)
{
    char buf[32];
    if (RK512_FormatOperand(op.type, op.db, op.number, buf, sizeof buf) < 0)
        return "?" + std::to_string(op.type) + ":" + std::to_string(op.db) + ":" + std::to_string(op.number);
    return buf;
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

std::string ErrorSentence(int code)
{
    std::string s(static_cast<size_t>(RK512_ErrorText(code, nullptr, 0)) + 1, '\0');
    s.resize(static_cast<size_t>(RK512_ErrorText(code, s.data(), static_cast<int>(s.size()))));
    return s;
}

} // namespace rk512cli
