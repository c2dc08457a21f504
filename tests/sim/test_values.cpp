// The simulator's own S5 value codings (--set): operands with formats, the words of each
// format, and KG against the word pairs of the public descriptions.
//
// KG layout, from two independent public descriptions:
//  - Siemens, "CPU 928B Programming Guide", C79000-B8576-C898-01, p. 2-11: bits 31..24 the
//    exponent (bit 31 its sign), bit 23 the mantissa's sign, bits 22..0 the mantissa
//    (weights 2^-1..2^-23); range +-0.1469368e-38 .. +-0.1701412e39.
//  - Siemens, "CPU 948 Programming Guide", C79000-G8576-C848-04, p. 2-10: a negative
//    mantissa is in its two's complement; zero is kept as 80000000H.
#include "s5sim/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace s5sim;

namespace {

ValueOperand Op(const std::string &text)
{
    std::string why;
    const auto op = ParseValueOperand(text, why);
    EXPECT_TRUE(op.has_value()) << text << ": " << why;
    return op.value_or(ValueOperand{});
}

} // namespace

TEST(SimValues, KgWordPairs)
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
        {100.0, 0x0764, 0x0000},    {-0.005, 0xF9AE, 0x147B},  {12.5, 0x0464, 0x0000},
    };
    for (const auto &p : pairs) {
        const auto kg = EncodeKG(p.value);
        ASSERT_TRUE(kg) << p.value;
        EXPECT_EQ(kg->first, p.high) << p.value;
        EXPECT_EQ(kg->second, p.low) << p.value;
        if (p.value != -0.005) {
            EXPECT_EQ(DecodeKG(p.high, p.low), p.value);
        }
    }
    EXPECT_NEAR(DecodeKG(0x7F7F, 0xFFFF) / 0.1701412e39, 1.0, 3e-7);
    EXPECT_NEAR(DecodeKG(0x8040, 0x0000) / 0.1469368e-38, 1.0, 1e-7);
    // An unnormalised mantissa still means mantissa x 2^exponent.
    EXPECT_EQ(DecodeKG(0x1200, 0x0000), 0.0);
    EXPECT_EQ(DecodeKG(0x0120, 0x0000), 0.5);
    // Round to nearest: halfway goes to even, above it up, and a carry into the exponent.
    EXPECT_EQ(EncodeKG(1.0 + std::ldexp(1.0, -23))->second, 0x0000);
    EXPECT_EQ(EncodeKG(1.0 + 3 * std::ldexp(1.0, -24))->second, 0x0001);
    EXPECT_EQ(*EncodeKG(std::nextafter(1.0, 0.0)), std::make_pair(uint16_t{0x0140}, uint16_t{0x0000}));
    EXPECT_EQ(*EncodeKG(-std::nextafter(0.5, 1.0)), std::make_pair(uint16_t{0xFF80}, uint16_t{0x0000}));
    for (double v : {2 * largest, std::ldexp(1.0, 128), smallest / 2, -smallest / 2,
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(EncodeKG(v)) << v;
}

// Each format: the value text as given, its words, and how the simulator shows them.
TEST(SimValues, EveryFormatToWordsAndBack)
{
    const struct {
        const char *operand, *text;
        std::vector<uint16_t> words;
        const char *shown;
    } cases[] = {
        {"DB10.DW0", "4660", {0x1234}, "4660"},
        {"DB10.DW0", "0x12", {0x0012}, "18"},
        {"EB3", "255", {0x00FF}, "255"},
        {"T5", "300", {300}, "300"},
        {"MW10:KF", "-2", {0xFFFE}, "KF -2"},
        {"MW10:KF", "KF +32767", {0x7FFF}, "KF +32767"},
        {"MW10:KF", "KF -32768", {0x8000}, "KF -32768"},
        {"DB1.DW0:KH", "KH 1A2F", {0x1A2F}, "KH 1A2F"},
        {"DB1.DW0:KH", "1", {0x0001}, "KH 0001"},
        {"DB1.DW0:KY", "KY 12,255", {0x0CFF}, "KY 12,255"},
        {"DB1.DW0:KY", "255, 1", {0xFF01}, "KY 255,1"},
        {"DB1.DW0:KM", "KM 00010010 11111111", {0x12FF}, "KM 00010010 11111111"},
        {"DB1.DW0:KM", "101", {0x0005}, "KM 00000000 00000101"},
        {"T5:KT", "KT 123.2", {0x2123}, "KT 123.2"},
        {"T5:KT", "999.3", {0x3999}, "KT 999.3"},
        {"Z3:KZ", "KZ 42", {0x0042}, "KZ 42"},
        {"Z3:KZ", "999", {0x0999}, "KZ 999"},
        {"DB10.DW0:KC16", "Hello", {0x4865, 0x6C6C, 0x6F20, 0x2020, 0x2020, 0x2020, 0x2020, 0x2020},
         "KC 'Hello           '"},
        {"DB10.DW0:KC3", "KC 'xyz'", {0x7879, 0x7A20}, "KC 'xyz'"},
        {"DB10.DW0:KC2", "\xC3\xA4\xC3\x9F", {0xE4DF}, "KC '\xC3\xA4\xC3\x9F'"}, // ISO 8859-1
        {"MW10:KC2", "'AB'", {0x4142}, "KC 'AB'"},
        {"DB10.DD4:KG", "12.5", {0x0464, 0x0000}, "KG +0.1250000+02"},
        {"DB10.DD4:KG", "KG +0.1234567+03", {0x077B, 0x74EA}, "KG +0.1234567+03"},
        {"DB10.DD4:KG", "KG 1234567+2", {0x0462, 0xC3EF}, "KG +0.1234567+02"},
        {"DB10.DD4:KG", "KG -5-2", {0xF9AE, 0x147B}, "KG -0.5000000-02"},
        {"DB10.DD4:KG", "-1.5e3", {0x0BA2, 0x4000}, "KG -0.1500000+04"},
        {"DB10.DD4:KG", "0", {0x8000, 0x0000}, "KG +0.0000000+00"},
        {"DB10.DD4:KG", "KG +0.1701412+39", {0x7F7F, 0xFFFF}, "KG +0.1701412+39"}, // the largest
        {"DB10.DD4:KG", "KG -0.1701412+39", {0x7F80, 0x0000}, "KG -0.1701412+39"},
        {"DB10.DD4:KG", "KG +0.1469368-38", {0x8040, 0x0000}, "KG +0.1469368-38"}, // the smallest
        {"MD10:KG", "1", {0x0140, 0x0000}, "KG +0.1000000+01"},
        {"DB10.DD4", "-100000", {0xFFFE, 0x7960}, "-100000"},
        {"DB10.DD4", "2147483647", {0x7FFF, 0xFFFF}, "+2147483647"},
        {"DB10.DD4", "-2147483648", {0x8000, 0x0000}, "-2147483648"},
        {"DB10.DW4:DD", "+123456", {0x0001, 0xE240}, "+123456"},
        {"DB10.DD4:DW32", "4000000000", {0xEE6B, 0x2800}, "4000000000"},
        {"DB10.DD4:DW32", "4294967295", {0xFFFF, 0xFFFF}, "4294967295"},
        {"M7.3", "1", {1}, "1"},
        {"DB10.DW3.15", "true", {1}, "1"},
    };
    for (const auto &c : cases) {
        const ValueOperand op = Op(c.operand);
        std::string why;
        const auto words = EncodeValue(op, c.text, why);
        ASSERT_TRUE(words) << c.operand << "=" << c.text << ": " << why;
        EXPECT_EQ(*words, c.words) << c.operand << "=" << c.text;
        EXPECT_EQ(DecodeValue(op, *words), c.shown) << c.operand;
    }
}

TEST(SimValues, RefusedWithTheRangeNeverWrapped)
{
    const struct {
        const char *operand, *text, *why;
    } values[] = {
        {"MW10:KF", "32768", "MW10:KF takes -32768..+32767, not '32768'"},
        {"MW10:KF", "1.5", "MW10:KF takes -32768..+32767"},
        {"DB1.DW0:KH", "10000", "takes 0000..FFFF"},
        {"DB1.DW0:KY", "256,0", "takes 0..255,0..255"},
        {"DB1.DW0:KM", "102", "takes 16 binary digits"},
        {"T1:KT", "1000.0", "takes 0.0..999.3"},
        {"T1:KT", "1.4", "takes 0.0..999.3"},
        {"Z1:KZ", "-1", "takes 0..999"},
        {"DB1.DD0:KG", "1e39", "takes 0 or +-1.469368e-39..+-1.701412e+38, not '1e39'"},
        {"DB1.DD0:KG", "1e-40", "takes 0 or"},
        {"DB1.DD0:KG", "inf", "takes 0 or"},
        {"DB1.DD0:KG", "nan", "takes 0 or"},
        {"DB1.DD0", "2147483648", "takes -2147483648..2147483647"},
        {"DB1.DD0:DW32", "-1", "takes 0..4294967295"},
        {"DB1.DW0:KC2", "ABC", "takes up to 2 characters of ISO 8859-1"},
        {"DB1.DW0:KC2", "\xE2\x82\xAC", "takes up to 2 characters"}, // the euro sign
        {"DB1.DW0", "70000", "takes 0..65535"},
        {"EB1", "256", "takes 0..255"},
        {"M7.3", "2", "takes 0 or 1"},
    };
    for (const auto &v : values) {
        std::string why;
        EXPECT_FALSE(EncodeValue(Op(v.operand), v.text, why)) << v.operand << "=" << v.text;
        EXPECT_NE(why.find(v.why), std::string::npos) << why;
    }
    for (const char *bad : {"DB10.DD4:KF", "DB10.DW0:XX", "MB7:KF", "M7.8", "DB10.DW3.16", "M7.3:KF", "T3:KG",
                            "DB10.DW0:KC0", "DB10.DW0:KC257", "DB256.DD4", "Q7.1", "DB10.DD", "", "DB10.DW300",
                            "EW255", "DB10.DD4.1", "Z1:DD"}) {
        std::string why;
        EXPECT_FALSE(ParseValueOperand(bad, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// Load and Store: words of byte areas high byte first, a bit changed alone.
TEST(SimValues, StoredInMemory)
{
    Simulator sim;
    Store(sim, Op("MD10:KG"), {0x0464, 0x0000});
    EXPECT_EQ(sim.byte(Area::M, 10), 0x04);
    EXPECT_EQ(sim.byte(Area::M, 11), 0x64);
    EXPECT_EQ(sim.byte(Area::M, 13), 0x00);
    EXPECT_EQ(Load(sim, Op("MD10:KG")), (std::vector<uint16_t>{0x0464, 0x0000}));
    sim.setByte(Area::M, 7, 0x81);
    Store(sim, Op("M7.3"), {1});
    Store(sim, Op("M7.0"), {0});
    EXPECT_EQ(sim.byte(Area::M, 7), 0x88);
    EXPECT_EQ(Load(sim, Op("M7.3")), std::vector<uint16_t>{1});
    sim.setWord(Area::DB, 10, 3, 0x0001);
    Store(sim, Op("DB10.DW3.15"), {1});
    EXPECT_EQ(sim.word(Area::DB, 10, 3), 0x8001);
    Store(sim, Op("DB10.DD4"), {0xFFFE, 0x7960});
    EXPECT_EQ(sim.word(Area::DB, 10, 4), 0xFFFE);
    EXPECT_EQ(sim.word(Area::DB, 10, 5), 0x7960);
    Store(sim, Op("EB3"), {0x12});
    EXPECT_EQ(Load(sim, Op("EB3")), std::vector<uint16_t>{0x12});
}
