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
    short bit = -1;   // a bit of the byte (0..7) or data word (0..15); -1: the whole value
};

// nullopt when malformed; `why` (when given) then holds the reason.
std::optional<Operand> ParseOperand(const std::string &text, std::string *why = nullptr);
// ParseOperand, and bits as well: M7.3, E0.1, A4.7 (bit 0..7 of a flag, input or output
// byte) and DB10.DW3.15 (bit 0..15 of a data word).
std::optional<Operand> ParseOperandOrBit(const std::string &text, std::string *why = nullptr);
// Labels as well past address 255 (DB10.DW256 of a long read), bits as M7.3.
std::string FormatOperand(const Operand &op);
// What a value of the operand's byte or word shows of it: the bit, or the whole value.
int Visible(const Operand &op, int value);
// A value for `op`: decimal, 0x hex, or S5 notation (KH hex word or byte, KF signed
// decimal, KT value.base for timers, KZ count for counters). Refused (nullopt, `why` holds
// the reason) when it does not fit: bytes -128..255, words -32768..65535 (negative as two's
// complement), timers an S5 time word (KT 0.0..999.3), counters KZ 0..999 as BCD.
std::optional<int> ParseValue(const Operand &op, const std::string &text, std::string *why = nullptr);
// "OPERAND=VALUE", the operand possibly a bit (which takes 0 or 1); nullopt when malformed
// or out of range, the reason in `why`.
std::optional<std::pair<Operand, int>> ParseAssignment(const std::string &text, std::string *why = nullptr);
// An operand shifted by n positions of its area (DW+n, MB+n, MW+2n ...).
Operand Offset(const Operand &op, int n);
// The library's sentence for an error code.
std::string ErrorSentence(int code);

} // namespace rk512cli
