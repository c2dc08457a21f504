#include "protocol/framing.h"
#include "protocol/link.h"

#include <gtest/gtest.h>

using namespace sondrik;

namespace {
Bytes B(std::initializer_list<uint8_t> l) { return Bytes(l.begin(), l.end()); }
} // namespace

TEST(Framing, TelegramExamples)
{
    EXPECT_EQ(BuildTelegram(true, false, {0, 10, 0, 0}, Bytes()),
              B({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF9}));
    EXPECT_EQ(BuildTelegram(true, true, {0, 10, 0, 0}, WordToBytes(0x1234)),
              B({0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x12, 0x34, 0x10, 0x03, 0xDB}));
    EXPECT_EQ(BuildTelegram(true, false, {0, 16, 0, 0}, Bytes()),
              B({0x00, 0x00, 0x45, 0x44, 0x10, 0x10, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF3}));
    // Without block check the telegram ends with DLE ETX.
    const Bytes noBcc = BuildTelegram(false, false, {3, 0, 7, 9}, Bytes());
    EXPECT_EQ(noBcc, B({0x00, 0x00, 0x45, 0x4D, 0x00, 0x07, 0x00, 0x03, 0xFF, 0x1F, 0x10, 0x03}));
}

TEST(Framing, AreasAndLengths)
{
    struct Case {
        int32_t type, start, end;
        uint8_t letter;
        int32_t headerLength, expected;
    };
    const Case cases[] = {
        {0, 0, 0, 'D', 1, 2},  {1, 3, 5, 'E', 3, 3},  {2, 0, 0, 'A', 1, 1},   {3, 0, 9, 'M', 10, 10},
        {4, 1, 2, 'T', 2, 4},  {5, 0, 0, 'Z', 1, 2},  {6, 4, 4, 'E', 2, 2},   {6, 4, 5, 'E', 4, 4},
        {7, 0, 1, 'A', 4, 4},  {8, 2, 2, 'M', 2, 2},  {9, 0, 0, 'P', 2, 2},   {10, 0, 0, 'P', 2, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(AreaLetter(c.type), c.letter) << c.type;
        EXPECT_EQ(HeaderLength(c.type, c.start, c.end), c.headerLength) << c.type;
        EXPECT_EQ(ExpectedLength(c.type, c.start, c.end), c.expected) << c.type;
    }
    EXPECT_LE(ExpectedLength(11, 0, 0), 0);
    EXPECT_LE(ExpectedLength(0, 5, 4), 0);
    EXPECT_LE(ExpectedLength(-1, 0, 0), 0);
}

TEST(Framing, RequestsThatDoNotFitTheHeaderAreRefused)
{
    EXPECT_TRUE(RequestFits(0, 10, 0, 127));
    EXPECT_TRUE(RequestFits(0, 255, 255, 255));
    EXPECT_TRUE(RequestFits(3, 300, 0, 0)); // the block number means nothing for flags
    EXPECT_FALSE(RequestFits(0, 10, 300, 300)); // would read DW 44
    EXPECT_FALSE(RequestFits(0, 256, 0, 0));   // would read DB 0
    EXPECT_FALSE(RequestFits(0, 10, 0, 255));  // 256 words: length field 0
    EXPECT_FALSE(RequestFits(6, 0, 0, 127));   // 256 bytes
    EXPECT_TRUE(RequestFits(6, 0, 0, 126));
    EXPECT_FALSE(RequestFits(1, 0, -1, 3));
    EXPECT_FALSE(RequestFits(11, 0, 0, 0));
}

TEST(Framing, DleDoublingAndValueConversions)
{
    const Bytes D = B({DLE});
    EXPECT_EQ(UndoubleDle(B({DLE, DLE, DLE})), B({DLE, DLE}));
    EXPECT_EQ(UndoubleDle(B({DLE, ETX})), B({DLE, ETX}));
    EXPECT_EQ(DoubleDle(Bytes()), Bytes());
    EXPECT_EQ(DoubleDle(B({DLE, DLE})), B({DLE, DLE, DLE, DLE}));
    EXPECT_EQ(UndoubleDle(DoubleDle(B({1, DLE, 0, DLE, DLE, 0xFF}))), B({1, DLE, 0, DLE, DLE, 0xFF}));
    EXPECT_EQ(WordToBytes(0x1010), B({DLE, DLE, DLE, DLE}));
    EXPECT_EQ(WordToBytes(-1), B({0xFF, 0xFF}));
    EXPECT_EQ(WordToBytes(0x10FF), B({DLE, DLE, 0xFF}));
    EXPECT_EQ(ByteToBytes(DLE), B({DLE, DLE}));
    EXPECT_EQ(BytesToWord(B({0xFF, 0xFF})), 65535);
    EXPECT_EQ(BytesToWord(B({0x12, 0x34})), 0x1234);
    EXPECT_EQ(BytesToWord(B({1})), -1);
    EXPECT_EQ(BytesToWord(B({1, 2, 3})), -1);
    EXPECT_EQ(ComputeBcc(Bytes()), 0);
    EXPECT_EQ(ComputeBcc(D), DLE);
}

TEST(ReceiveRule, CompletionOfTheDleEtxPattern)
{
    const Bytes pat = B({DLE, ETX});
    const uint8_t y = 0x41, x = 0x99;
    EXPECT_FALSE(ReceiveComplete(B({0, 0, 0, 0, y, DLE, DLE, ETX, x}), pat, 3)); // doubled data DLE
    EXPECT_TRUE(ReceiveComplete(B({0, 0, 0, 0, y, DLE, DLE, DLE, ETX, x}), pat, 3));
    EXPECT_TRUE(ReceiveComplete(B({0, 0, 0, 0, DLE, ETX, x}), pat, 3));
    // Two doubled data DLEs, then ETX as data: not the end (words 0x1010, 0x03xx).
    EXPECT_FALSE(ReceiveComplete(B({0, 0, 0, 0, DLE, DLE, DLE, DLE, ETX, x}), pat, 3));
    EXPECT_TRUE(ReceiveComplete(B({0, 0, 0, 0, DLE, DLE, DLE, DLE, ETX, x, DLE, ETX, x}), pat, 3));
    EXPECT_TRUE(ReceiveComplete(B({0, 0, 0, 0, y, DLE, DLE, DLE, DLE, DLE, ETX, x}), pat, 3));
    EXPECT_FALSE(ReceiveComplete(B({0, 0, 0, 0, DLE, ETX}), pat, 3));      // block check still missing
    EXPECT_TRUE(ReceiveComplete(B({0, 0, 0, 0, DLE, ETX}), pat, 2));       // without block check
    EXPECT_TRUE(ReceiveComplete(B({DLE, ETX, x}), pat, 3));                // pattern at the start
    EXPECT_FALSE(ReceiveComplete(B({0, 0, DLE, ETX, x, x}), pat, 3));      // not at its place
    EXPECT_TRUE(ReceiveComplete(B({7, STX}), B({STX}), 1));                 // other patterns: at the end
    EXPECT_TRUE(ReceiveComplete(B({NAK}), Bytes(), 0));                      // empty pattern: any byte
    EXPECT_FALSE(ReceiveComplete(B({NAK}), B({DLE}), 1));
}
