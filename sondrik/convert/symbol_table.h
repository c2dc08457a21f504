#pragma once
// Symbol tables: names of operands. Read are the assignment list that STEP 5 exports (one
// assignment a line: operand, symbol, comment, separated by tabs, or in fixed columns with
// blanks; ';' starts a comment line) and plain CSV/TSV of operand, symbol, comment, format
// (commas, semicolons or tabs; fields in double quotes; a header line is skipped).
// German and English mnemonics (E/I, A/Q, Z/C); block symbols (OB, PB, FB, SB, DB, FX, DX)
// are skipped.
#include <string>
#include <vector>

namespace sondrik {

struct Symbol {
    std::string name;
    std::string operand; // with its format: "DB10.DD4:KG", "M7.0", "MW10"
    std::string comment;
};

// false with `error` = "FILE:LINE: reason" (or "FILE: reason") for the first bad line or a
// file that cannot be read.
bool ReadSymbolTable(const std::string &file, std::vector<Symbol> &out, std::string &error);
// The operand of a symbol (exact name, else the one name equal without regard to case);
// false with "FILE: ..." in `error` for an unknown symbol or a bad table.
bool LookupSymbol(const std::string &file, const std::string &name, std::string &operand, std::string &error);

} // namespace sondrik
