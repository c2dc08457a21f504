#pragma once
// Values in the simulator's memory written and shown in S5 notation: the operands of
// --set (DB10.DW0, DB10.DD4:KG, MW10:KF, DB10.DW0:KC16, M7.3, DB10.DW3.15, EB3, T5:KT ...)
// and the S5 data formats KF, KH, KY, KM, KC, KT, KZ, KG, DD and DW32.
//
// These codings are the simulator's own, written from the format descriptions and not
// taken from the library, so that a test can hold the library's conversions against them.
#include "s5sim/simulator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace s5sim {

enum class Format { Raw, KF, KH, KY, KM, KC, KT, KZ, KG, DD, DW32, Bit };

// An operand with its format. Data blocks, timers and counters hold words; inputs, outputs,
// flags and the periphery hold bytes, and their word (EW, AW, MW) and double word (ED, AD,
// MD) operands take two and four bytes from `address` on, high byte first.
struct ValueOperand {
    Area area = Area::DB;
    int db = 0;
    int address = 0;     // first word (DB, T, Z) or first byte
    bool bytes = false;  // a byte area
    int units = 1;       // words (DB, T, Z) or bytes the value takes
    Format format = Format::Raw;
    int length = 0;      // KC: characters; a bit: its number
    std::string label;   // as written, upper case, without blanks (DB10.DD4:KG)
};

// Parses an operand of --set; nullopt with the reason in `why`.
std::optional<ValueOperand> ParseValueOperand(const std::string &text, std::string &why);

// The words of a value text (STEP 5's form, its format name optional; KG also as a plain
// decimal number, KC in quotes or without, UTF-8 with characters of ISO 8859-1). A raw byte
// operand gives one word holding the byte; a bit one word 0 or 1. nullopt with the reason
// (naming the range) in `why`: a value is refused, never wrapped.
std::optional<std::vector<uint16_t>> EncodeValue(const ValueOperand &op, const std::string &text, std::string &why);
// The text of the words as STEP 5 shows it (KG +0.1250000+02, KF -2, KC 'AB'); DD with
// its sign, DW32, raw words, bytes and bits as decimal numbers.
std::string DecodeValue(const ValueOperand &op, const std::vector<uint16_t> &words);

// S5 floating point: an 8-bit two's complement exponent in the high byte of the high word,
// then a 24-bit two's complement mantissa (its sign and 23 bits, weights 2^-1 .. 2^-23):
// value = mantissa x 2^exponent; zero is 0x8000 0x0000. Rounds to nearest (ties to even);
// nullopt when the value is not finite or outside +-(0.5 x 2^-128 .. (1 - 2^-23) x 2^127).
std::optional<std::pair<uint16_t, uint16_t>> EncodeKG(double value);
double DecodeKG(uint16_t high, uint16_t low);

// The value's words in the simulator's memory (bytes of a byte area one a word), and back;
// a bit is changed alone. Store writes all words of a data block at once.
std::vector<uint16_t> Load(const Simulator &sim, const ValueOperand &op);
void Store(Simulator &sim, const ValueOperand &op, const std::vector<uint16_t> &words);

} // namespace s5sim
