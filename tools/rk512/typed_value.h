#pragma once
// Operands that carry an S5 data format (DB10.DD4, DB10.DD4:KG, DB10.DW0:KC16, MW10:KF, or
// any word operand under --format kg ...): their words, text and JSON value, all through
// the library's format exports.
#include "operand.h"

#include <optional>
#include <string>
#include <vector>

namespace rk512cli {

struct TypedOperand {
    Operand op;       // the first word
    int format = 0;   // RK512_FORMAT_*
    int length = 0;   // KC: characters
    int words = 1;    // words one value takes
};

// The format a --format name stands for beyond auto|dec|kf|hex|bin|s5: kh ky km kc<n> kt kz
// kg dd dw32; false when it is no such name.
bool ParseTypedFormat(const std::string &name, int &format, int &length);
// A typed operand: one with a :FORMAT suffix, DBn.DDm, or a word operand when `format`
// (from --format) is not 0. nullopt and `why` empty: not typed (a plain operand or a bit,
// for the older path); nullopt with `why`: malformed.
std::optional<TypedOperand> ParseTypedOperand(const std::string &text, int format, int length, std::string &why);
// The operand shifted by n values, and its notation with the format: DB10.DD4, DB10.DD4:KG.
TypedOperand Next(const TypedOperand &t, int n);
std::string Label(const TypedOperand &t);
// STEP 5 text of a value (KG +0.1234567+03), and its JSON value (number, string or bool).
std::string Text(const TypedOperand &t, const std::vector<int> &words);
std::string JsonValue(const TypedOperand &t, const std::vector<int> &words);
// The words of a value text; nullopt with the reason (naming the range) in `why`.
std::optional<std::vector<int>> Words(const TypedOperand &t, const std::string &text, std::string &why);
// `rk512 formats`: the table of formats.
std::string FormatsTable();

} // namespace rk512cli
