#include "error_text.h"
#include "operand.h"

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

TEST(Rk512Errors, Meanings)
{
    EXPECT_EQ(DescribeError(12061), "direct read: read telegram failed: no DLE after STX within the time-out");
    EXPECT_EQ(DescribeError(12504), "direct read: read telegram failed: the PLC reported error number 4");
    EXPECT_EQ(DescribeError(3142), "write telegram failed: the partner answered the request with NAK");
    EXPECT_EQ(DescribeError(40004), "direct multi write: area type not 1..10");
    EXPECT_EQ(DescribeError(30007), "direct multi read: value buffer too small");
    EXPECT_EQ(DescribeError(6002), "a word-area read answer held an odd number of data bytes");
}
