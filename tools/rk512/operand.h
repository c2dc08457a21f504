#pragma once
// PLC operands in S5 notation, parsed and formatted by the library's one grammar
// (RK512_ParseOperand / RK512_FormatOperand); assignments and runs of operands.
#include <optional>
#include <string>
#include <utility>

namespace rk512cli {

struct Operand {
    short type = 0;   // area type 0..10
    short db = 0;     // data block (DW only)
    short number = 0; // word, byte, timer or counter number
};

std::optional<Operand> ParseOperand(const std::string &text);
std::string FormatOperand(const Operand &op);
// "OPERAND=VALUE" (VALUE decimal, or hex with 0x); nullopt when malformed.
std::optional<std::pair<Operand, int>> ParseAssignment(const std::string &text);
// An operand shifted by n positions of its area (DW+n, MB+n, MW+2n ...).
Operand Offset(const Operand &op, int n);
// The library's sentence for an error code.
std::string ErrorSentence(int code);

} // namespace rk512cli
