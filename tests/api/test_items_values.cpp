// The item table and the value, bit and mask access through the C interface (port closed,
// no polling: these calls work on the table alone).
#include "sondrik.h"

#include <gtest/gtest.h>

#include <array>

namespace {

class Items : public ::testing::Test {
protected:
    static constexpr short ch = 20;
    void SetUp() override { ASSERT_TRUE(RK512_ClearItems(ch)); }
    void TearDown() override { RK512_ClearItems(ch); }
};

} // namespace

TEST_F(Items, AddInsertSetDeleteAndTheirRefusals)
{
    EXPECT_EQ(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    EXPECT_EQ(RK512_AddItem(ch, 0, 0, 10, 1, 2), 1);
    EXPECT_EQ(RK512_AddItem(ch, 0, 3, 300, 0, 7), 2); // byte area: any block number; mode 7 -> 0
    for (auto bad : {std::array<short, 4>{0, 11, 1, 0}, {-1, 0, 1, 0}, {0, 0, -1, 0}, {0, 0, 1, -1}})
        EXPECT_EQ(RK512_AddItem(ch, bad[0], bad[1], bad[2], bad[3], 2), -1);
    EXPECT_EQ(RK512_ItemsCount(ch), 3);
    RK512ItemInfo info{};
    ASSERT_TRUE(RK512_GetItem(ch, 2, &info));
    EXPECT_EQ(info.NumDB, 300);
    EXPECT_EQ(info.ReadMode, 0);
    EXPECT_EQ(RK512_GetState(ch, 2), 2); // new items wait to be read

    // Insert and set accept only areas 0..5 and blocks 0..255, and keep equal items apart.
    EXPECT_FALSE(RK512_InsertItem(ch, 0, 0, 3, 300, 0, 2));
    EXPECT_FALSE(RK512_InsertItem(ch, 0, 0, 6, 0, 0, 2));
    EXPECT_FALSE(RK512_InsertItem(ch, 1, 0, 0, 10, 0, 2)); // equals the item before
    EXPECT_FALSE(RK512_InsertItem(ch, 1, 0, 0, 10, 1, 2)); // equals the item at the index
    EXPECT_FALSE(RK512_InsertItem(ch, -1, 0, 0, 10, 5, 2));
    EXPECT_FALSE(RK512_InsertItem(ch, 4, 0, 0, 10, 5, 2));
    EXPECT_TRUE(RK512_InsertItem(ch, 1, 0, 0, 10, 5, 1));
    EXPECT_EQ(RK512_GetNumDW(ch, 1), 5);
    EXPECT_EQ(RK512_GetNumDW(ch, 2), 1);
    EXPECT_TRUE(RK512_InsertItem(ch, 4, 0, 3, 0, 0, 2)); // at the end: no test, even if equal
    EXPECT_EQ(RK512_ItemsCount(ch), 5);

    EXPECT_FALSE(RK512_SetItem(ch, 1, RK512ItemInfo{0, 0, 10, 0, 2})); // equals item 0
    EXPECT_FALSE(RK512_SetItem(ch, 5, RK512ItemInfo{0, 0, 10, 9, 2}));
    EXPECT_TRUE(RK512_SetItem(ch, 1, RK512ItemInfo{2, 5, 0, 7, 9}));
    ASSERT_TRUE(RK512_GetItem(ch, 1, &info));
    EXPECT_EQ(info.Page, 2);
    EXPECT_EQ(info.Type, 5);
    EXPECT_EQ(info.ReadMode, 0);
    EXPECT_EQ(RK512_GetPageValue(ch, 1), 2);

    EXPECT_FALSE(RK512_DeleteItem(ch, 5));
    EXPECT_TRUE(RK512_DeleteItem(ch, 0));
    EXPECT_EQ(RK512_GetType(ch, 0), 5);
    EXPECT_TRUE(RK512_ClearItems(ch));
    EXPECT_EQ(RK512_ItemsCount(ch), 0);
    EXPECT_TRUE(RK512_SetItem(ch, 0, info) == false);
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0);
    EXPECT_TRUE(RK512_SetItem(ch, 0, RK512ItemInfo{0, 1, 0, 3, 1})); // the only item: no neighbours
}

TEST_F(Items, ValueMasksPerArea)
{
    const short dw = static_cast<short>(RK512_AddItem(ch, 0, 0, 10, 0, 2));
    const short t = static_cast<short>(RK512_AddItem(ch, 0, 4, 0, 1, 2));
    const short z = static_cast<short>(RK512_AddItem(ch, 0, 5, 0, 2, 2));
    const short eb = static_cast<short>(RK512_AddItem(ch, 0, 1, 0, 3, 2));
    const short mw = static_cast<short>(RK512_AddItem(ch, 0, 8, 0, 4, 2));
    EXPECT_EQ(RK512_SetValue(ch, dw, 74565), 1);
    EXPECT_EQ(RK512_GetWriteValue(ch, dw), 0x2345);
    EXPECT_EQ(RK512_GetState(ch, dw), 3);
    // Timer and counter words keep their whole S5 coding.
    EXPECT_EQ(RK512_SetValue(ch, t, 0xFFFF), 1);
    EXPECT_EQ(RK512_GetWriteValue(ch, t), 0x3FFF);
    EXPECT_EQ(RK512_SetValue(ch, t, RK512_TimeToS5Time(999)), 1);
    EXPECT_EQ(RK512_S5TimeToTime(RK512_GetWriteValue(ch, t)), 999.0);
    EXPECT_EQ(RK512_SetValue(ch, z, 0xFFFF), 1);
    EXPECT_EQ(RK512_GetWriteValue(ch, z), 0x0FFF);
    EXPECT_EQ(RK512_SetValue(ch, z, RK512_CountToS5Count(999)), 1);
    EXPECT_EQ(RK512_S5CountToCount(RK512_GetWriteValue(ch, z)), 999);
    EXPECT_EQ(RK512_SetValue(ch, eb, 0xFFFF), 1);
    EXPECT_EQ(RK512_GetWriteValue(ch, eb), 0xFF);
    EXPECT_EQ(RK512_SetValue(ch, mw, 0x12345), 1);
    EXPECT_EQ(RK512_GetWriteValue(ch, mw), 0x2345); // byte-addressed words are 16 bits
    EXPECT_EQ(RK512_SetValue(ch, 9, 1), 0);
    EXPECT_EQ(RK512_SetValue(ch, -1, 1), 0);
}

TEST_F(Items, WaitWriteValueMasksToTheWidthAndNeedsAPolledItem)
{
    const short dw = static_cast<short>(RK512_AddItem(ch, 0, 0, 10, 0, 2));
    const short t = static_cast<short>(RK512_AddItem(ch, 0, 4, 0, 1, 2));
    const short other = static_cast<short>(RK512_AddItem(ch, 3, 0, 10, 1, 2));
    EXPECT_FALSE(RK512_WaitWriteValue(ch, dw, 70000, 0)); // nothing polls: times out
    EXPECT_EQ(RK512_GetWriteValue(ch, dw), 4464);
    EXPECT_EQ(RK512_GetState(ch, dw), 3); // the request stays
    EXPECT_FALSE(RK512_WaitWriteValue(ch, t, 65535, 0));
    EXPECT_EQ(RK512_GetWriteValue(ch, t), 65535);
    EXPECT_FALSE(RK512_WaitWriteValue(ch, other, 5, 0)); // page 3 is not polled
    EXPECT_EQ(RK512_GetState(ch, other), 2);
    EXPECT_FALSE(RK512_WaitWriteValue(ch, 7, 5, 0));
    EXPECT_EQ(RK512_WaitReadValue(ch, other, 0), -1);
}

TEST_F(Items, BitsMasksStatesAndReadModes)
{
    const short dw = static_cast<short>(RK512_AddItem(ch, 0, 0, 10, 0, 2));
    const short ab = static_cast<short>(RK512_AddItem(ch, 0, 2, 0, 0, 2));
    EXPECT_TRUE(RK512_SetBit(ch, dw, 15));
    EXPECT_EQ(RK512_GetWriteValue(ch, dw), 0x8000);
    EXPECT_TRUE(RK512_GetBit(ch, dw, 15));
    EXPECT_FALSE(RK512_GetBit(ch, dw, 16));
    EXPECT_EQ(RK512_GetBitReadable(ch, dw, 15), -1); // not freshly read
    EXPECT_EQ(RK512_GetValueReadable(ch, dw), -1);
    EXPECT_TRUE(RK512_SetBit(ch, dw, 0));
    EXPECT_TRUE(RK512_ResetBit(ch, dw, 15));
    EXPECT_EQ(RK512_GetValue(ch, dw), 1);
    EXPECT_FALSE(RK512_SetBit(ch, ab, 8));
    EXPECT_FALSE(RK512_SetBit(ch, ab, -1));
    EXPECT_TRUE(RK512_SetBit(ch, ab, 0));
    EXPECT_TRUE(RK512_SetBit(ch, ab, 1));
    EXPECT_EQ(RK512_GetWriteValue(ch, ab), 3); // bits add up before the write
    EXPECT_TRUE(RK512_SetOrMask(ch, ab, 0x1FF));
    EXPECT_EQ(RK512_GetWriteValue(ch, ab), 0xFF);
    EXPECT_TRUE(RK512_SetAndMask(ch, ab, 0));
    EXPECT_EQ(RK512_GetWriteValue(ch, ab), 0);
    EXPECT_EQ(RK512_GetState(ch, ab), 3);

    EXPECT_FALSE(RK512_SetState(ch, dw, 4));
    EXPECT_TRUE(RK512_SetState(ch, dw, 1));
    EXPECT_EQ(RK512_GetValueReadable(ch, dw), 0); // Value, not NewValue
    EXPECT_EQ(RK512_GetBitReadable(ch, dw, 0), 0);
    EXPECT_EQ(RK512_GetValue(ch, dw), 0);
    EXPECT_TRUE(RK512_SetState(ch, dw, 0));
    EXPECT_EQ(RK512_SetReadMode(ch, dw, 3), 0);
    EXPECT_EQ(RK512_GetReadMode(ch, dw), 2);
    EXPECT_EQ(RK512_SetReadMode(ch, dw, 0), 1);
    EXPECT_EQ(RK512_GetReadMode(ch, dw), 0);
    EXPECT_EQ(RK512_GetErrorValue(ch, dw), 0);
    EXPECT_EQ(RK512_GetNumDB(ch, dw), 10);
    EXPECT_EQ(RK512_GetErrorValue(ch, 5), -1);
    EXPECT_EQ(RK512_GetReadValue(ch, -2), -1);
}

TEST_F(Items, PageWaitsOnEmptyAndOtherPages)
{
    EXPECT_FALSE(RK512_WaitPageRead(ch, 0)); // empty table
    EXPECT_FALSE(RK512_WaitPageWrite(ch, 0));
    RK512_AddItem(ch, 1, 0, 10, 0, 2);
    ASSERT_TRUE(RK512_SetActivePage(ch, 2));
    EXPECT_TRUE(RK512_WaitPageRead(ch, 0)); // nothing on page 2: n = m = 0
    EXPECT_EQ(RK512_GetState(ch, 0), 2);
    ASSERT_TRUE(RK512_SetActivePage(ch, 1));
    RK512_SetState(ch, 0, 1);
    RK512_SetReadMode(ch, 0, 0);
    EXPECT_TRUE(RK512_WaitPageRead(ch, 0)); // read mode off, but already read
    EXPECT_EQ(RK512_WaitReadValue(ch, 0, 0), 0);
    RK512_SetActivePage(ch, 0);
}

// GetValues gives what GetValue gives, for a run of items at once; bad arguments leave the
// buffer untouched.
TEST_F(Items, GetValuesOfARun)
{
    for (short w = 0; w < 3; ++w)
        ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, w, 2), w);
    const int written[2] = {0x1234, 0xFFFE};
    ASSERT_EQ(RK512_SetValues(ch, 1, 2, written, sizeof written), 2);
    int v[3] = {-5, -5, -5};
    EXPECT_EQ(RK512_GetValues(ch, 0, 3, v, sizeof v), 3);
    for (short i = 0; i < 3; ++i)
        EXPECT_EQ(v[i], RK512_GetValue(ch, i)) << i;
    EXPECT_EQ(v[1], 0x1234);
    EXPECT_EQ(v[2], 0xFFFE);
    int u[3] = {-5, -5, -5};
    EXPECT_EQ(RK512_GetValues(ch, 1, 3, u, sizeof u), 0); // past the last item
    EXPECT_EQ(RK512_GetValues(ch, -1, 1, u, sizeof u), 0);
    EXPECT_EQ(RK512_GetValues(ch, 0, 0, u, sizeof u), 0);
    EXPECT_EQ(RK512_GetValues(ch, 0, 3, u, 8), 0); // buffer too small
    EXPECT_EQ(RK512_GetValues(ch, 0, 1, nullptr, 4), 0);
    EXPECT_EQ(RK512_GetValues(-1, 0, 1, u, sizeof u), 0);
    EXPECT_EQ(RK512_GetValues(ch, 0, 1, u, -4), 0);
    EXPECT_EQ(u[0], -5);
    EXPECT_EQ(u[2], -5);
}
