#pragma once
// PLC operands in S5 notation, parsed and formatted by the library's one grammar
// (RK512_ParseOperand / RK512_FormatOperand); values checked against the operand's range;
// assignments and runs of operands.
#include <optional>
#include <string>
#include <utility>

namespace rk512cli {

struct Operand {
    short type = 0;   // area type 0..10
    short db = 0;     // data block (DW only)
    short number = 0; // word, byte, timer or counter number
};

// nullopt when malformed; `why` (when given) then holds the reason.
std::optional<Operand> ParseOperand(const std::string &text, std::string *why = nullptr);
// Labels as well past address 255 (DB10.DW256 of a long read).
std::string FormatOperand(const Operand &op);
// A value for `op`: decimal, 0x hex, or S5 notation (KH hex word or byte, KF signed
// decimal, KT value.base for timers, KZ count for counters). Refused (nullopt, `why` holds
// the reason) when it does not fit: bytes -128..255, words -32768..65535 (negative as two's
// complement), timers an S5 time word (KT 0.0..999.3), counters KZ 0..999 as BCD.
std::optional<int> ParseValue(const Operand &op, const std::string &text, std::string *why = nullptr);
// "OPERAND=VALUE"; nullopt when malformed or out of range, the reason in `why`.
std::optional<std::pair<Operand, int>> ParseAssignment(const std::string &text, std::string *why = nullptr);
// An operand shifted by n positions of its area (DW+n, MB+n, MW+2n ...).
Operand Offset(const Operand &op, int n);
// The library's sentence for an error code.
std::string ErrorSentence(int code);

} // namespace rk512cli
