#include "operand.h"
#include "serve_command.h"
#include "trace_print.h"
#include "value_format.h"

#include <gtest/gtest.h>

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
    };
    for (const Case &c : cases) {
        ServedSpec s;
        ASSERT_EQ(ParseServedSpec(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.db, c.db) << c.text;
            EXPECT_EQ(s.words, c.words) << c.text;
            EXPECT_EQ(s.access, c.access) << c.text;
        }
    }
}
