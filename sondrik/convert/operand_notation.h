#pragma once
// PLC operands in S5 notation: DB10.DW0, EB3, AB4, MB7, T5, Z3, EW4, AW6, MW8, PE0, PA2.
// Names match without regard to case; blanks anywhere are ignored ("db 10 . dw 0").
#include <cstdint>
#include <string>
#include <string_view>

namespace sondrik {

// Results of ParseOperand (the same values as the RK512_OPERAND_* constants of the header).
enum OperandResult : int32_t {
    kOperandOk = 0,
    kOperandNull = 1,   // a pointer argument is null
    kOperandArea = 2,   // no known area name
    kOperandNumber = 3, // block or address missing, not decimal, or followed by other text
    kOperandRange = 4,  // block or address above 255
};

struct Operand {
    int16_t type = 0;    // area type 0..10
    int16_t db = 0;      // data block (area type 0), else 0
    int16_t address = 0; // word, byte, timer or counter number
};

int32_t ParseOperand(std::string_view text, Operand &out);
// The text without blanks, in upper case: the form both operand parsers read.
std::string CompactOperandText(std::string_view text);
// Empty for an area type outside 0..10 or a block or address outside 0..255.
std::string FormatOperand(int32_t type, int32_t db, int32_t address);

} // namespace sondrik
