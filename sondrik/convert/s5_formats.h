#pragma once
// The S5 data formats (KF, KH, KY, KM, KC, KT, KZ, KG, double words, bits): one table of
// what each format is, and its conversions between PLC words, numbers and the text that
// STEP 5 shows. Every program reaches them through the RK512_* format exports.
#include <cstdint>
#include <string>
#include <string_view>

namespace sondrik {

// The same values as the RK512_FORMAT_* constants of the header.
enum S5Format : int32_t {
    kFormatNone = 0, // the raw word, as without a format
    kFormatKF = 1,   // signed 16-bit
    kFormatKH = 2,   // unsigned 16-bit, hexadecimal
    kFormatKY = 3,   // two bytes 0..255
    kFormatKM = 4,   // 16-bit pattern
    kFormatKC = 5,   // text, two characters a word
    kFormatKT = 6,   // S5 time word
    kFormatKZ = 7,   // S5 counter word
    kFormatKG = 8,   // S5 floating point, two words
    kFormatDD = 9,   // signed 32-bit, high word first
    kFormatDW32 = 10, // unsigned 32-bit, high word first
    kFormatBit = 11, // one bit of a byte or word; the length is the bit number
};
constexpr int32_t kFormatLast = kFormatBit;

// What kind of value a format gives a program (RK512_KIND_*).
enum S5Kind : int32_t { kKindInteger = 1, kKindReal = 2, kKindText = 3, kKindBool = 4 };

// Results of the conversions (RK512_VALUE_*).
enum ValueResult : int32_t {
    kValueOk = 0,
    kValueNull = 1,   // a pointer argument is null
    kValueSyntax = 2, // the text is no value of the format
    kValueRange = 3,  // the value is outside the format's range (or not finite)
    kValueFormat = 4, // unknown format, a length it does not take, or no such conversion
    kValueSize = 5,   // fewer words given than the format needs
};

constexpr int32_t kMaxTextLength = 256; // characters of a KC value

struct FormatRow {
    S5Format format;
    const char *name;    // as written in operands and options (KC takes its length after it)
    int32_t words;       // words a value takes (KC: half its length, rounded up)
    S5Kind kind;
    const char *range;   // the values it takes, for messages
    const char *example; // its text form as STEP 5 shows it
    const char *meaning;
};

// The row of a format, nullptr outside the table (kFormatNone has a row of its own).
const FormatRow *FindFormat(int32_t format);
// A format by name, without regard to case: "KF", "kg", "KC16", "DW32", "BIT".
int32_t ParseFormatName(std::string_view text, int32_t &format, int32_t &length);
// Words a value takes; -1 for an unknown format or a length it does not take.
int32_t FormatWords(int32_t format, int32_t length);
// "KC16" for KC of 16 characters, else the row's name; empty when unknown.
std::string FormatName(int32_t format, int32_t length);
std::string FormatRange(int32_t format, int32_t length);

// Text of the words (bare: without the format's name and KC's quotes). KC text is UTF-8.
int32_t WordsToText(int32_t format, int32_t length, const uint16_t *words, bool bare, std::string &out);
// Words of a text; the name and quotes are optional unless bare (then the text is the
// value itself: KC takes it unchanged). `words` holds FormatWords() words; for a bit its
// first word is the byte or word to change.
int32_t TextToWords(int32_t format, int32_t length, std::string_view text, bool bare, uint16_t *words);
// Numbers of the integer, real and bool formats (KT: seconds, KZ: the count).
int32_t WordsToNumber(int32_t format, int32_t length, const uint16_t *words, double &out);
int32_t NumberToWords(int32_t format, int32_t length, double value, uint16_t *words);

// S5 floating point: exponent (8-bit two's complement) in the high byte of the high word,
// then a 24-bit two's complement mantissa (sign and 23 bits, weights 2^-1..2^-23).
double KGToDouble(uint16_t high, uint16_t low);
int32_t DoubleToKG(double value, uint16_t &high, uint16_t &low);

} // namespace sondrik
