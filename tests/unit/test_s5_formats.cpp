// The S5 data formats: text -> words -> text for every format, edges, and KG against the
// word pairs of the public descriptions.
//
// KG layout, from two independent public descriptions:
//  - Siemens, "CPU 928B Programming Guide", C79000-B8576-C898-01, p. 2-11 (coding of floating
//    point numbers): bits 31..24 the exponent (bit 31 its sign, weights 2^6..2^0), bit 23 the
//    mantissa's sign, bits 22..0 the mantissa (weights 2^-1..2^-23); range
//    +-0.1469368e-38 .. +-0.1701412e39; PG form "KG +1234567+02" = +0.1234567 x 10^2.
//  - Siemens, "CPU 948 Programming Guide", C79000-G8576-C848-04, p. 2-10: a negative
//    mantissa is in its two's complement; zero is kept as 80000000H.
// The range above is exactly 2^-129 (0.5 x 2^-128) .. (1 - 2^-23) x 2^127, which pins the
// exponent as a plain two's complement byte (no bias) and the mantissa as a fraction.
#include "convert/s5_formats.h"
#include "convert/value_operand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace sondrik;

namespace {

struct Case {
    int32_t format;
    int32_t length;
    const char *text;              // accepted on input
    std::vector<uint16_t> words;   // what it gives
    const char *shown;             // text of the words (nullptr: same as `text`)
};

} // namespace

TEST(S5Formats, TextToWordsToText)
{
    const Case cases[] = {
        {kFormatKF, 0, "KF +123", {123}, nullptr},
        {kFormatKF, 0, "KF -2", {0xFFFE}, nullptr},
        {kFormatKF, 0, "KF +32767", {0x7FFF}, nullptr},
        {kFormatKF, 0, "KF -32768", {0x8000}, nullptr},
        {kFormatKF, 0, "-5", {0xFFFB}, "KF -5"},
        {kFormatKF, 0, "kf 0", {0}, "KF +0"},
        {kFormatKH, 0, "KH 1A2F", {0x1A2F}, nullptr},
        {kFormatKH, 0, "KH FFFF", {0xFFFF}, nullptr},
        {kFormatKH, 0, "kh 1", {1}, "KH 0001"},
        {kFormatKY, 0, "KY 12,255", {0x0CFF}, nullptr},
        {kFormatKY, 0, "KY 0,0", {0}, nullptr},
        {kFormatKY, 0, "255, 1", {0xFF01}, "KY 255,1"},
        {kFormatKM, 0, "KM 00010010 11111111", {0x12FF}, nullptr},
        {kFormatKM, 0, "KM 11111111 11111111", {0xFFFF}, nullptr},
        {kFormatKM, 0, "101", {5}, "KM 00000000 00000101"},
        {kFormatKC, 2, "KC 'AB'", {0x4142}, nullptr},
        {kFormatKC, 4, "KC 'AB'", {0x4142, 0x2020}, "KC 'AB  '"},
        {kFormatKC, 3, "KC 'xyz'", {0x7879, 0x7A20}, nullptr},
        {kFormatKC, 2, "KC '\xC3\xA4\xC3\x9F'", {0xE4DF}, nullptr}, // "äß" in ISO 8859-1
        {kFormatKC, 2, "KC ''''", {0x2727}, nullptr},
        {kFormatKT, 0, "KT 123.2", {0x2123}, nullptr},
        {kFormatKT, 0, "KT 999.3", {0x3999}, nullptr},
        {kFormatKT, 0, "KT 0.0", {0}, nullptr},
        {kFormatKZ, 0, "KZ 123", {0x123}, nullptr},
        {kFormatKZ, 0, "KZ 999", {0x999}, nullptr},
        {kFormatKZ, 0, "KZ 0", {0}, nullptr},
        {kFormatKG, 0, "KG +0.1234567+03", {0x077B, 0x74EA}, nullptr},
        {kFormatKG, 0, "KG +0.1000000+01", {0x0140, 0x0000}, nullptr},
        {kFormatKG, 0, "KG -0.1000000+01", {0x0080, 0x0000}, nullptr},
        {kFormatKG, 0, "KG +0.5000000+00", {0x0040, 0x0000}, nullptr},
        {kFormatKG, 0, "KG +0.0000000+00", {0x8000, 0x0000}, nullptr},
        {kFormatKG, 0, "KG 1234567+2", {0x0462, 0xC3EF}, "KG +0.1234567+02"},
        {kFormatKG, 0, "KG +0.1701412+39", {0x7F7F, 0xFFFF}, nullptr}, // the largest, as shown
        {kFormatKG, 0, "KG -0.1701412+39", {0x7F80, 0x0000}, nullptr},
        {kFormatKG, 0, "KG +0.1469368-38", {0x8040, 0x0000}, nullptr}, // the smallest
        {kFormatKG, 0, "KG -5-2", {0xF9AE, 0x147B}, "KG -0.5000000-02"},
        {kFormatKG, 0, "12.5", {0x0464, 0x0000}, "KG +0.1250000+02"},
        {kFormatKG, 0, "-1.5e3", {0x0BA2, 0x4000}, "KG -0.1500000+04"},
        {kFormatDD, 0, "+123456", {0x0001, 0xE240}, nullptr},
        {kFormatDD, 0, "-1", {0xFFFF, 0xFFFF}, nullptr},
        {kFormatDD, 0, "+2147483647", {0x7FFF, 0xFFFF}, nullptr},
        {kFormatDD, 0, "-2147483648", {0x8000, 0x0000}, nullptr},
        {kFormatDW32, 0, "4294967295", {0xFFFF, 0xFFFF}, nullptr},
        {kFormatDW32, 0, "70000", {0x0001, 0x1170}, nullptr},
        {kFormatBit, 3, "1", {0x0008}, nullptr},
        {kFormatBit, 15, "true", {0x8000}, "1"},
        {kFormatNone, 0, "65535", {0xFFFF}, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> words(c.words.size(), 0);
        ASSERT_EQ(TextToWords(c.format, c.length, c.text, false, words.data()), kValueOk) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
        std::string shown;
        ASSERT_EQ(WordsToText(c.format, c.length, words.data(), false, shown), kValueOk) << c.text;
        EXPECT_EQ(shown, c.shown ? c.shown : c.text);
        // and the text shown reads back as the same words
        std::vector<uint16_t> again(c.words.size(), 0);
        ASSERT_EQ(TextToWords(c.format, c.length, shown, false, again.data()), kValueOk) << shown;
        EXPECT_EQ(again, c.words) << shown;
    }
}

TEST(S5Formats, RefusedNeverWrapped)
{
    const struct {
        int32_t format, length;
        const char *text;
        int32_t code;
    } cases[] = {
        {kFormatKF, 0, "KF +32768", kValueRange},   {kFormatKF, 0, "-32769", kValueRange},
        {kFormatKF, 0, "KF 1.5", kValueSyntax},     {kFormatKF, 0, "", kValueSyntax},
        {kFormatKH, 0, "KH 10000", kValueSyntax},   {kFormatKH, 0, "KH G1", kValueSyntax},
        {kFormatKY, 0, "KY 256,0", kValueRange},    {kFormatKY, 0, "KY 1", kValueSyntax},
        {kFormatKY, 0, "KY -1,0", kValueSyntax},    {kFormatKM, 0, "1 0000 0000 0000 0000", kValueRange},
        {kFormatKM, 0, "KM 102", kValueSyntax},     {kFormatKC, 2, "KC 'ABC'", kValueRange},
        {kFormatKC, 2, "\xE2\x82\xAC", kValueRange}, {kFormatKC, 2, "\xC3", kValueSyntax},
        {kFormatKT, 0, "KT 1000.0", kValueRange},   {kFormatKT, 0, "KT 1.4", kValueRange},
        {kFormatKT, 0, "KT 12", kValueSyntax},      {kFormatKZ, 0, "KZ 1000", kValueRange},
        {kFormatKZ, 0, "KZ -1", kValueRange},       {kFormatKG, 0, "1e39", kValueRange},
        {kFormatKG, 0, "-1e39", kValueRange},       {kFormatKG, 0, "1e-40", kValueRange},
        {kFormatKG, 0, "inf", kValueRange},        {kFormatKG, 0, "KG 1+100", kValueSyntax},
        {kFormatDD, 0, "2147483648", kValueRange},  {kFormatDD, 0, "-2147483649", kValueRange},
        {kFormatDW32, 0, "-1", kValueRange},        {kFormatDW32, 0, "4294967296", kValueRange},
        {kFormatBit, 0, "2", kValueSyntax},         {kFormatNone, 0, "65536", kValueRange},
        {kFormatKC, 0, "A", kValueFormat},          {kFormatBit, 16, "1", kValueFormat},
        {99, 0, "1", kValueFormat},
    };
    for (const auto &c : cases) {
        uint16_t words[2] = {0x5A5A, 0xA5A5};
        EXPECT_EQ(TextToWords(c.format, c.length, c.text, false, words), c.code) << c.text;
        EXPECT_EQ(words[0], 0x5A5A) << c.text;
        EXPECT_EQ(words[1], 0xA5A5) << c.text;
    }
}

// Word pairs that follow from the two descriptions (see the top of this file).
TEST(S5Formats, KgWordPairs)
{
    const double largest = std::ldexp(1.0 - std::ldexp(1.0, -23), 127);
    const double smallest = std::ldexp(1.0, -129);
    const struct {
        double value;
        uint16_t high, low;
    } pairs[] = {
        {0.0, 0x8000, 0x0000},      {1.0, 0x0140, 0x0000},     {-1.0, 0x0080, 0x0000},
        {0.5, 0x0040, 0x0000},      {-0.5, 0xFF80, 0x0000},    {2.0, 0x0240, 0x0000},
        {largest, 0x7F7F, 0xFFFF},  {-std::ldexp(1.0, 127), 0x7F80, 0x0000},
        {smallest, 0x8040, 0x0000}, {-smallest, 0x80C0, 0x0000},
        {100.0, 0x0764, 0x0000},    {-0.005, 0xF9AE, 0x147B},
    };
    for (const auto &p : pairs) {
        uint16_t h = 0, l = 0;
        ASSERT_EQ(DoubleToKG(p.value, h, l), kValueOk) << p.value;
        EXPECT_EQ(h, p.high) << p.value;
        EXPECT_EQ(l, p.low) << p.value;
        if (p.value != -0.005) {
            EXPECT_EQ(KGToDouble(p.high, p.low), p.value);
        }
    }
    // The manual's limits: 0.1701412e39 and 0.1469368e-38, as written to 7 digits.
    EXPECT_NEAR(KGToDouble(0x7F7F, 0xFFFF) / 0.1701412e39, 1.0, 3e-7);
    EXPECT_NEAR(KGToDouble(0x8040, 0x0000) / 0.1469368e-38, 1.0, 1e-7);
    // Zero is any pattern whose mantissa is 0, whatever its exponent; an unnormalised
    // mantissa still means mantissa x 2^exponent.
    EXPECT_EQ(KGToDouble(0x0000, 0x0000), 0.0);
    EXPECT_EQ(KGToDouble(0x1200, 0x0000), 0.0);
    EXPECT_EQ(KGToDouble(0x0120, 0x0000), 0.5);
    EXPECT_EQ(KGToDouble(0x00C0, 0x0000), -0.5);
    // Round to nearest (a step is 2^-22 near 1): 1 + 2^-23 lies halfway (even wins),
    // 1 + 3 x 2^-24 rounds up.
    uint16_t h = 0, l = 0;
    ASSERT_EQ(DoubleToKG(1.0 + std::ldexp(1.0, -23), h, l), kValueOk);
    EXPECT_EQ(l, 0x0000);
    ASSERT_EQ(DoubleToKG(1.0 + 3 * std::ldexp(1.0, -24), h, l), kValueOk);
    EXPECT_EQ(l, 0x0001);
    // Rounding that carries into the exponent
    ASSERT_EQ(DoubleToKG(std::nextafter(1.0, 0.0), h, l), kValueOk);
    EXPECT_EQ(h, 0x0140);
    EXPECT_EQ(l, 0x0000);
    // Out of range or not finite: refused, the words untouched
    h = 0x1111;
    l = 0x2222;
    for (double v : {2 * largest, std::ldexp(1.0, 128), smallest / 2, -smallest / 2,
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(DoubleToKG(v, h, l), kValueRange) << v;
    EXPECT_EQ(h, 0x1111);
    EXPECT_EQ(l, 0x2222);
}

TEST(S5Formats, Numbers)
{
    const struct {
        int32_t format, length;
        std::vector<uint16_t> words;
        double number;
    } cases[] = {
        {kFormatKF, 0, {0xFFFE}, -2},          {kFormatKH, 0, {0xFFFE}, 65534},
        {kFormatKT, 0, {0x2123}, 123},         {kFormatKZ, 0, {0x0456}, 456},
        {kFormatKG, 0, {0x0464, 0x0000}, 12.5}, {kFormatDD, 0, {0xFFFE, 0x0000}, -131072},
        {kFormatDW32, 0, {0xFFFE, 0x0000}, 4294836224.0}, {kFormatBit, 7, {0x0080}, 1},
        {kFormatBit, 6, {0x0080}, 0},
    };
    for (const auto &c : cases) {
        double v = -99;
        ASSERT_EQ(WordsToNumber(c.format, c.length, c.words.data(), v), kValueOk);
        EXPECT_EQ(v, c.number);
        std::vector<uint16_t> back(c.words.size(), 0);
        if (c.format == kFormatBit)
            back = c.words; // the other bits stay
        ASSERT_EQ(NumberToWords(c.format, c.length, c.number, back.data()), kValueOk);
        EXPECT_EQ(back, c.words) << c.number;
    }
    uint16_t w[2] = {0, 0};
    EXPECT_EQ(NumberToWords(kFormatKF, 0, 1.5, w), kValueRange);
    EXPECT_EQ(NumberToWords(kFormatKF, 0, 40000, w), kValueRange);
    EXPECT_EQ(NumberToWords(kFormatKT, 0, -1, w), kValueRange);
    EXPECT_EQ(NumberToWords(kFormatDW32, 0, std::nan(""), w), kValueRange);
    EXPECT_EQ(NumberToWords(kFormatBit, 2, 2, w), kValueRange);
    // A time goes to the nearest count of the finest base that holds it, not the truncated one.
    const struct {
        double seconds;
        uint16_t word;
    } times[] = {{1.13, 0x0113}, {0.07, 0x0007}, {9.996, 0x1100}, {61, 0x1610}, {999.4, 0x2999}, {9990, 0x3999}};
    for (const auto &t : times) {
        ASSERT_EQ(NumberToWords(kFormatKT, 0, t.seconds, w), kValueOk) << t.seconds;
        EXPECT_EQ(w[0], t.word) << t.seconds;
    }
    double v = 0;
    EXPECT_EQ(WordsToNumber(kFormatKC, 2, w, v), kValueFormat);
    EXPECT_EQ(WordsToNumber(kFormatKY, 0, w, v), kValueFormat);
}

TEST(S5Formats, OperandsWithFormats)
{
    const struct {
        const char *text;
        int16_t type, db, address;
        int32_t format, length;
    } good[] = {
        {"DB10.DD4", 0, 10, 4, kFormatDD, 0},        {"DB10.DD4:KG", 0, 10, 4, kFormatKG, 0},
        {"db10.dd4 : dw32", 0, 10, 4, kFormatDW32, 0}, {"DB10.DW0:KC16", 0, 10, 0, kFormatKC, 16},
        {"MW10:KF", 8, 0, 10, kFormatKF, 0},         {"MW10:KG", 8, 0, 10, kFormatKG, 0},
        {"DB10.DW3", 0, 10, 3, kFormatNone, 0},      {"M7.3", 3, 0, 7, kFormatBit, 3},
        {"E0.1", 1, 0, 0, kFormatBit, 1},            {"A4.7", 2, 0, 4, kFormatBit, 7},
        {"DB10.DW3.15", 0, 10, 3, kFormatBit, 15},   {"DB10.D3.0", 0, 10, 3, kFormatBit, 0},
        {"T3:KT", 4, 0, 3, kFormatKT, 0},            {"EW4:KH", 6, 0, 4, kFormatKH, 0},
        {"MD10", 8, 0, 10, kFormatDD, 0},            {"MD 10:KG", 8, 0, 10, kFormatKG, 0},
    };
    for (const auto &g : good) {
        ValueOperand v;
        ASSERT_EQ(ParseValueOperand(g.text, v), kOperandOk) << g.text;
        EXPECT_EQ(v.operand.type, g.type) << g.text;
        EXPECT_EQ(v.operand.db, g.db) << g.text;
        EXPECT_EQ(v.operand.address, g.address) << g.text;
        EXPECT_EQ(v.format, g.format) << g.text;
        EXPECT_EQ(v.length, g.length) << g.text;
    }
    const struct {
        const char *text;
        int32_t code;
    } bad[] = {
        {"DB10.DD4:KF", kOperandFormat}, {"DB10.DW0:XX", kOperandFormat}, {"MB7:KF", kOperandFormat},
        {"M7.8", kOperandFormat},        {"DB10.DW3.16", kOperandFormat}, {"M7.3:KF", kOperandFormat},
        {"T3:KG", kOperandFormat},       {"DB10.DW0:KC0", kOperandFormat}, {"DB10.DW0:KC257", kOperandFormat},
        {"DB256.DD4", kOperandRange},    {"Q7.1", kOperandArea},          {"DB10.DD", kOperandNumber},
        {"", kOperandArea},              {"M.3", kOperandArea},
    };
    for (const auto &b : bad) {
        ValueOperand v;
        EXPECT_EQ(ParseValueOperand(b.text, v), b.code) << b.text;
    }
}

// Symbol tables: the STEP 5 assignment list (tabs, or columns with blanks) and CSV/TSV with a
// format column; a bad line named with its file and line.
#include "convert/symbol_table.h"

#include <fstream>

TEST(SymbolTables, VariantsAndErrors)
{
    const std::string dir = ::testing::TempDir();
    const struct {
        const char *name, *text;
    } files[] = {
        {"plant.seq", "; assignment list\r\n\tM 7.0\tMotor_on\tMotor running\r\n\tMW 10\tLevel\t\r\n"
                      "\tOB 1\tMain\tcyclic\r\n\tI 0.1\tStart\tbutton\r\n\tC 3\tParts\t\r\n"},
        {"columns.seq", "M    7.0   Motor_on    Motor running\nMD   20    Total       litres\nQ 4.7 Lamp\n"},
        {"plant.csv", "operand,symbol,comment,format\nDB10.DD4,Tank_level,\"level, in m\",KG\n"
                      "DB10.DW0;x,Name,,KC16\nDB10.DW8,Speed,,kf\n"},
        {"plant.tsv", "DB10.DD4\tTank_level\tlevel\tKG\nE 0.1\tStart\n"},
    };
    for (const auto &f : files)
        std::ofstream(dir + f.name, std::ios::binary) << f.text;
    const struct {
        const char *file, *symbol, *operand;
    } good[] = {
        {"plant.seq", "Motor_on", "M7.0"}, {"plant.seq", "Level", "MW10"}, {"plant.seq", "Start", "E0.1"},
        {"plant.seq", "Parts", "Z3"},      {"plant.seq", "motor_on", "M7.0"}, {"columns.seq", "Motor_on", "M7.0"},
        {"columns.seq", "Total", "MD20"}, {"columns.seq", "Lamp", "A4.7"},  {"plant.tsv", "Tank_level", "DB10.DD4:KG"},
        {"plant.tsv", "Start", "E0.1"},
    };
    for (const auto &g : good) {
        std::string operand, error;
        EXPECT_TRUE(LookupSymbol(dir + g.file, g.symbol, operand, error)) << g.symbol << ": " << error;
        EXPECT_EQ(operand, g.operand) << g.symbol;
    }
    std::string operand, error;
    EXPECT_FALSE(LookupSymbol(dir + "plant.seq", "Main", operand, error)); // a block, no operand
    EXPECT_EQ(error, dir + "plant.seq: no symbol 'Main'");
    // the CSV's third line holds a semicolon in its operand field
    EXPECT_FALSE(LookupSymbol(dir + "plant.csv", "Tank_level", operand, error));
    EXPECT_EQ(error, dir + "plant.csv:3: 'DB10.DW0;x' with format 'KC16' is no operand (M 7.0, MW 10, E 0.1, "
                           "DB10.DW4, T 2 ...)");
    const struct {
        const char *text, *error;
    } bad[] = {
        {"\tM 7.0\tA\t\n\tXY 3\tB\t\n", ":2: 'XY 3' is no operand (M 7.0, MW 10, E 0.1, DB10.DW4, T 2 ...)"},
        {"MW10,A,,KQ\n", ":1: unknown format 'KQ' (KF KH KY KM KC<n> KT KZ KG DD DW32)"},
        {"MB10,A,,KG\n", ":1: 'MB10' with format 'KG' is no operand that holds this format"},
        {"MW10,A\nMW12,A\n", ":2: symbol 'A' given twice"},
        {"MW10\n", ":1: no symbol for MW10"},
    };
    for (const auto &b : bad) {
        const std::string file = dir + "bad.csv";
        std::ofstream(file, std::ios::binary) << b.text;
        EXPECT_FALSE(LookupSymbol(file, "A", operand, error));
        EXPECT_EQ(error, file + b.error);
    }
    EXPECT_FALSE(LookupSymbol(dir + "none.seq", "A", operand, error));
    EXPECT_EQ(error, dir + "none.seq: cannot be read");
}
