#include "operand.h"
#include "serve_command.h"
#include "trace_print.h"
#include "value_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace rk512cli;

TEST(Rk512Operands, ParseAndFormat)
{
    struct Case {
        const char *text;
        short type, db, number;
    };
    const Case ok[] = {{"DB10.DW0", 0, 10, 0}, {"db255.dw255", 0, 255, 255}, {"EB3", 1, 0, 3}, {"AB4", 2, 0, 4},
                       {"MB0", 3, 0, 0},       {"T7", 4, 0, 7},             {"Z12", 5, 0, 12}, {"EW4", 6, 0, 4},
                       {"AW6", 7, 0, 6},       {"MW8", 8, 0, 8},            {"PE0", 9, 0, 0},  {"PA2", 10, 0, 2}};
    for (const auto &c : ok) {
        const auto op = ParseOperand(c.text);
        ASSERT_TRUE(op) << c.text;
        EXPECT_EQ(op->type, c.type) << c.text;
        EXPECT_EQ(op->db, c.db) << c.text;
        EXPECT_EQ(op->number, c.number) << c.text;
        EXPECT_EQ(ParseOperand(FormatOperand(*op))->number, c.number);
    }
    for (const char *bad : {"", "DB10", "DB.DW1", "DW5", "X1", "MB", "MB-1", "MB99999", "EB1x", "DB1.DW1.5"})
        EXPECT_FALSE(ParseOperand(bad)) << bad;
    EXPECT_EQ(FormatOperand(Offset(*ParseOperand("EW4"), 2)), "EW8");
    EXPECT_EQ(FormatOperand(Offset(*ParseOperand("DB1.DW4"), 2)), "DB1.DW6");
}

TEST(Rk512Operands, Assignments)
{
    EXPECT_EQ(ParseAssignment("DB10.DW0=4660")->second, 4660);
    EXPECT_EQ(ParseAssignment("MB0=0x1F")->second, 31);
    EXPECT_EQ(ParseAssignment("MW2=-1")->second, -1);
    EXPECT_FALSE(ParseAssignment("MB0"));
    EXPECT_FALSE(ParseAssignment("MB0=abc"));
    EXPECT_FALSE(ParseAssignment("MB0="));
    EXPECT_FALSE(ParseAssignment("XX=1"));
}

// A value that does not fit its operand is refused with the range, never cut to fit.
TEST(Rk512Operands, ValuesOutOfRangeAreRefused)
{
    const struct {
        const char *text;
        int value; // -1000000: refused
    } cases[] = {
        {"DB10.DW6=65535", 65535},   {"DB10.DW6=-32768", -32768}, {"DB10.DW6=0xFFFF", 0xFFFF},
        {"DB10.DW6=70000", -1000000}, {"DB10.DW6=-40000", -1000000}, {"DB10.DW6=0x10000", -1000000},
        {"MW2=KF-1", -1},             {"MW2=KF 32767", 32767},       {"MW2=KF40000", -1000000},
        {"MW2=KH FFFF", 0xFFFF},      {"MW2=KH1FFFF", -1000000},     {"MB8=255", 255},
        {"MB8=-128", -128},           {"MB8=0x1FF", -1000000},       {"MB8=256", -1000000},
        {"MB8=-129", -1000000},       {"MB8=KHFF", 255},             {"MB8=KF1", -1000000},
        {"T5=KT123.2", 0x2123},       {"T5=kt 5.1", 0x1005},         {"T5=0x3999", 0x3999},
        {"T5=KT1000.2", -1000000},    {"T5=KT1.4", -1000000},        {"T5=0x20A0", -1000000},
        {"T5=0x4000", -1000000},      {"T5=KZ1", -1000000},          {"Z3=KZ42", 0x042},
        {"Z3=KZ 999", 0x999},         {"Z3=KZ1000", -1000000},       {"Z3=KZ-1", -1000000},
        {"Z3=0x42", 0x42},            {"Z3=0x1000", -1000000},       {"Z3=42", -1000000},
        {"MB8=1.7", -1000000},        {"MB8=abc", -1000000},         {"MB8= 1", -1000000},
        {"MB8=99999999999999999999", -1000000},
    };
    for (const auto &c : cases) {
        std::string why;
        const auto a = ParseAssignment(c.text, &why);
        if (c.value == -1000000) {
            EXPECT_FALSE(a) << c.text;
            EXPECT_NE(why.find(" takes "), std::string::npos) << c.text << ": " << why;
        } else {
            ASSERT_TRUE(a) << c.text << ": " << why;
            EXPECT_EQ(a->second, c.value) << c.text;
        }
    }
    std::string why;
    ParseAssignment("DB10.DW6=70000", &why);
    EXPECT_EQ(why, "DB10.DW6 takes -32768..65535 (0x0000..0xFFFF), not '70000'");
    ParseAssignment("XY1=3", &why);
    EXPECT_NE(why.find("bad operand 'XY1': no known area name"), std::string::npos) << why;
}

TEST(Rk512Operands, Bits)
{
    const struct {
        const char *text;
        short type, db, number, bit;
        const char *label;
    } ok[] = {{"M7.3", 3, 0, 7, 3, "M7.3"},         {"e0.1", 1, 0, 0, 1, "E0.1"},
              {"A 4 . 7", 2, 0, 4, 7, "A4.7"},      {"DB10.DW3.15", 0, 10, 3, 15, "DB10.DW3.15"},
              {"db10.dw3.0", 0, 10, 3, 0, "DB10.DW3.0"}};
    for (const auto &c : ok) {
        std::string why;
        const auto op = ParseOperandOrBit(c.text, &why);
        ASSERT_TRUE(op) << c.text << ": " << why;
        EXPECT_EQ(op->type, c.type) << c.text;
        EXPECT_EQ(op->db, c.db) << c.text;
        EXPECT_EQ(op->number, c.number) << c.text;
        EXPECT_EQ(op->bit, c.bit) << c.text;
        EXPECT_EQ(FormatOperand(*op), c.label);
    }
    for (const char *bad : {"M7.8", "DB10.DW3.16", "M7.-1", "M7.", "T5.1", "MW4.1", "MB7.3", "M.3", "EB0.1x"}) {
        std::string why;
        EXPECT_FALSE(ParseOperandOrBit(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    std::string why;
    ParseOperandOrBit("DB10.DW3.16", &why);
    EXPECT_EQ(why, "bad operand 'DB10.DW3.16': a bit of DB10.DW3 is 0..15");
    EXPECT_EQ(ParseAssignment("M7.3=1")->second, 1);
    EXPECT_FALSE(ParseAssignment("M7.3=2", &why));
    EXPECT_EQ(why, "M7.3 takes 0 or 1, not '2'");
    EXPECT_EQ(Visible(*ParseOperandOrBit("DB1.DW0.15"), 0x8000), 1);
    EXPECT_EQ(Visible(*ParseOperandOrBit("DB1.DW0.14"), 0x8000), 0);
}

TEST(Rk512Operands, LabelsPastAddress255)
{
    EXPECT_EQ(FormatOperand(Offset(*ParseOperand("DB10.DW250"), 10)), "DB10.DW260");
    EXPECT_EQ(FormatOperand(Offset(*ParseOperand("MB255"), 1)), "MB256");
    EXPECT_EQ(FormatOperand(Offset(*ParseOperand("MW254"), 1)), "MW256");
}

TEST(Rk512Errors, SentencesComeFromTheLibrary)
{
    EXPECT_EQ(ErrorSentence(12061), "direct read: read telegram (FETCH): no DLE after STX within the time-out");
    EXPECT_EQ(ErrorSentence(0), "no error");
}

TEST(Rk512Values, TheS5Way)
{
    const struct {
        int type, value;
        Format format;
        const char *text;
    } cases[] = {
        {4, 0x2123, Format::Auto, "KT 123.2 (123 s)"},
        {4, 0x0123, Format::Auto, "KT 123.0 (1.23 s)"},
        {4, 0x1005, Format::S5, "KT 005.1 (0.5 s)"},
        {4, 0x3999, Format::Auto, "KT 999.3 (9990 s)"},
        {4, 0x20A0, Format::Auto, "KH 20A0 (not an S5 time)"},
        {4, 0x2123, Format::Dec, "8483"},
        {5, 0x0042, Format::Auto, "KZ 042"},
        {5, 0x00F0, Format::S5, "KH 00F0 (not an S5 count)"},
        {1, 0x5A, Format::Hex, "0x5A"},
        {1, 0x5A, Format::Auto, "90"},
        {1, 0x5A, Format::S5, "KH 5A"},
        {1, 0x5A, Format::Bin, "01011010"},
        {0, 0x1234, Format::Hex, "0x1234"},
        {8, 0x1234, Format::S5, "KH 1234"},
        {0, 0x1234, Format::Bin, "00010010 00110100"},
        {0, 4660, Format::Auto, "4660"},
        {0, 0xFFFF, Format::Kf, "-1"},
        {8, 0x7FFF, Format::Kf, "32767"},
        {3, 0x80, Format::Kf, "-128"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatValue(c.type, c.value, c.format), c.text) << c.type << " " << c.value;
    Format f;
    EXPECT_TRUE(ParseFormat("bin", f));
    EXPECT_EQ(f, Format::Bin);
    EXPECT_FALSE(ParseFormat("octal", f));
    EXPECT_EQ(JsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

TEST(Rk512Trace, DecodesControlCharactersAndTelegrams)
{
    using Bytes = std::vector<unsigned char>;
    struct Step {
        Bytes chunk;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {{0x02}, {"STX"}},
        {{0x10}, {"DLE"}},
        {{0x15}, {"NAK"}},
        {{0x10, 0x15}, {"DLE NAK"}},
        // A FETCH arriving in pieces, decoded once its block check is there.
        {{0x00, 0x00, 0x45, 0x44, 0x0A}, {}},
        {{0x00, 0x00, 0x03, 0xFF, 0x1F, 0x10}, {}},
        {{0x03}, {}},
        {{0xF9}, {"FETCH DB10 DW0 n=3"}},
        // A SEND with a doubled DLE in its data; DLE DLE ETX is data, not the end.
        {{0x00, 0x00, 0x41, 0x4D, 0x00, 0x07, 0x00, 0x02, 0xFF, 0x1F, 0x10, 0x10, 0x03, 0x10, 0x03, 0x55},
         {"SEND MB7 n=2 data 10 03"}},
        {{0x00, 0x00, 0x00, 0x0A, 0x10, 0x03, 0x19}, {"reaction err 0x0A"}},
        {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x10, 0x03, 0x00, 0x10}, {"reaction ok, data 12 34", "DLE"}},
    };
    TelegramDecoder d(true);
    for (const auto &s : steps)
        EXPECT_EQ(d.Feed(s.chunk.data(), static_cast<int>(s.chunk.size())), s.lines);
    // Without block check the end mark closes the telegram; a telegram cut off is reported.
    TelegramDecoder plain(false);
    const Bytes reaction = {0x00, 0x00, 0x00, 0x00, 0x10, 0x03};
    EXPECT_EQ(plain.Feed(reaction.data(), 6), std::vector<std::string>{"reaction ok"});
    const Bytes part = {0x00, 0x00, 0x45};
    EXPECT_TRUE(plain.Feed(part.data(), 3).empty());
    EXPECT_EQ(plain.Interrupt(), "incomplete telegram (3 bytes)");
    EXPECT_EQ(plain.Interrupt(), "");
}

TEST(Rk512Serve, BlockSpecs)
{
    struct Case {
        const char *text;
        bool ok;
        short db, words, access;
    };
    const Case cases[] = {
        {"DB20:64", true, 20, 64, 3},   {"db1:1:r", true, 1, 1, 1},   {"DB255:2048:w", true, 255, 2048, 2},
        {"DB20:64:rw", true, 20, 64, 3}, {"DB0:4", false, 0, 0, 0},    {"DB256:4", false, 0, 0, 0},
        {"DB20:0", false, 0, 0, 0},      {"DB20:2049", false, 0, 0, 0}, {"DB20:4:x", false, 0, 0, 0},
        {"DB20", false, 0, 0, 0},        {"MB20:4", false, 0, 0, 0},    {"DB20:4x", false, 0, 0, 0},
        // Initial words: at most the block's size, -32768..65535, decimal or 0x.
        {"DB21:4:r=100,0x12C,-1", true, 21, 4, 1}, {"DB21:2=1,2", true, 21, 2, 3}, {"DB21:2=1,2,3", false, 0, 0, 0},
        {"DB21:4=", false, 0, 0, 0},     {"DB21:4=1,", false, 0, 0, 0}, {"DB21:4=65536", false, 0, 0, 0},
        {"DB21:4=-32769", false, 0, 0, 0}, {"DB21:4:x=1", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ServedBlockArg s;
        ASSERT_EQ(ParseServedBlock(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.db, c.db) << c.text;
            EXPECT_EQ(s.words, c.words) << c.text;
            EXPECT_EQ(s.access, c.access) << c.text;
        }
    }
    ServedBlockArg s;
    ASSERT_TRUE(ParseServedBlock("DB21:4:r=100,0x12C,-1", s));
    EXPECT_EQ(s.values, (std::vector<int>{100, 300, -1}));
}

// A served block's words from a file: one a line or comma separated, comments, and clear
// refusals of what cannot be used.
TEST(Rk512Serve, BlockWordsFromAFile)
{
    const std::string path = ::testing::TempDir() + "rk512_serve_words.txt";
    struct Case {
        std::string content;
        bool ok;
        std::vector<int> values;
    };
    const Case cases[] = {
        {"100\n200\n0x12C\n-1\n", true, {100, 200, 300, -1}},
        {"# recipe 7\n1, 2,3\r\n\n4 # last\n", true, {1, 2, 3, 4}},
        {"5", true, {5}},
        {"1,2,3,4,5\n", false, {}}, // more than the block's four words
        {"1,,2\n", true, {1, 2}},
        {"", false, {}},
        {"# nothing\n", false, {}},
        {"1\nabc\n", false, {}},
        {"70000\n", false, {}},
        {std::string("1\0" "2\n", 4), false, {}}, // junk: a NUL byte
    };
    for (const Case &c : cases) {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.content.data(), 1, c.content.size(), f);
        std::fclose(f);
        ServedBlockArg s;
        std::string why;
        ASSERT_EQ(ParseServedBlock("DB21:4:r=@" + path, s, &why), c.ok) << c.content;
        if (c.ok) {
            EXPECT_EQ(s.values, c.values) << c.content;
            EXPECT_EQ(s.access, 1);
        } else {
            EXPECT_NE(why.find(path), std::string::npos) << why;
        }
    }
    std::remove(path.c_str());
    ServedBlockArg s;
    std::string why;
    EXPECT_FALSE(ParseServedBlock("DB21:4=@" + path, s, &why));
    EXPECT_EQ(why, "cannot read " + path);
    EXPECT_FALSE(ParseServedBlock("DB21:4=@", s, &why));
}
