#pragma once
// Operands with their data format: DB10.DD4 (DW4 high, DW5 low), MD10 (MW10 and MW12; ED,
// AD likewise), DB10.DD4:KG, DB10.DW0:KC16, MW10:KF, bits M7.3, E0.1, A4.7 and DB10.DW3.15.
// Without regard to case, blanks ignored.
#include "convert/operand_notation.h"

#include <string_view>

namespace sondrik {

// kOperandFormat beside the codes of ParseOperand: an unknown format, one that the operand
// cannot hold (a format on a byte or a bit, two words on a timer), or a bit number too high.
constexpr int32_t kOperandFormat = 5;

struct ValueOperand {
    Operand operand;     // the first word (or the byte of a bit)
    int32_t format = 0;  // S5Format; kFormatNone: the raw value as without a format
    int32_t length = 0;  // KC: characters; a bit: its number; else 0
};

int32_t ParseValueOperand(std::string_view text, ValueOperand &out);

} // namespace sondrik
