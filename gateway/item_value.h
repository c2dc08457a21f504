#pragma once
// An item's value as its S5 data format makes it: decoded from the item's words for the
// topics (a JSON number, string or boolean), and encoded from a request back into words.
// Every format rule comes from the library's format exports; nothing here knows a coding.
#include "config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

enum class ValueKind { Integer, Real, Text, Bool };

struct ItemValue {
    ValueKind kind = ValueKind::Integer;
    double number = 0; // Integer, Real; Bool as 0 or 1
    std::string text;  // Text (UTF-8)
};

// What the item's value is to a consumer: a scaled item is Real, a bit Bool, KC Text.
ValueKind itemKind(const ItemConfig &);
// Words the item takes on the PLC (a bit: the byte or word that holds it).
int itemWords(const ItemConfig &);

// The value of the item's words as last read (for a bit: the byte or word holding it).
ItemValue decodeItem(const ItemConfig &, const std::vector<int> &words);
// The value as JSON: a number (shortest text that reads back the same), a string or
// true/false.
std::string valueJson(const ItemConfig &, const std::vector<int> &words);
// The value as STEP 5 shows it ("KG +0.1250000+02", "KF +12", "KC 'AB'", a bit 0 or 1);
// for the older formats (dec, hex, s5) the text of their JSON value.
std::string valueText(const ItemConfig &, const std::vector<int> &words);

// How a request gave its value: a JSON literal (number, true, false, null), a JSON string,
// or the bare payload text.
enum class Given { Json, String, Bare };

// The words to write for a request's value: a number, a STEP 5 text (KG +0.1250000+02,
// KT 123.2, KY 12,255), hex 0x1A2F, a KC text, true/false for a bit. A JSON string is read
// as STEP 5 text first, a bare payload as a number first. For a bit, the one word is 0 or 1
// (the bit's new state: the byte or word around it is filled in at the write). nullopt with
// the reason, naming the item's range, in `why`.
std::optional<std::vector<int>> encodeItem(const ItemConfig &, std::string_view value, Given, std::string &why);

// The format's name as the configuration writes it (kg, kc, dd, dec ...).
std::string formatName(const ItemConfig &);

// Shortest decimal text of a number that reads back as the same double.
std::string numberText(double);

} // namespace gateway
