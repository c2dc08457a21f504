// sondrik.dll against the simulator behind a COM port: direct jobs and polling, through the
// C interface exactly as a Windows program calls it. The harness presets the simulator with
// DB10.DW0 = 4660, DB10.DW1 = 22136, MB5 = 0x5A, and data block 99 missing.
#include "sondrik.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kWait = 20000; // generous: the suite shares the machine

class Simulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int com = wintest::SimulatorPort();
        if (com == 0)
            GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
        ASSERT_TRUE(RK512_SetComm(ch, static_cast<short>(com), 9600, 2, 8, 0, 0));
        ASSERT_TRUE(RK512_SetParam(ch, 1000, 10, 500, 2, true, false));
        ASSERT_TRUE(RK512_ClearItems(ch));
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    void TearDown() override { RK512_CloseComm(ch); }
    const short ch = 3;
};

} // namespace

TEST_F(Simulator, DirectReadAndWrite)
{
    int v = -1;
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 0, &v), 0);
    EXPECT_EQ(v, 4660);
    EXPECT_TRUE(RK512_IsOnLine(ch));
    ASSERT_EQ(RK512_DirectWriteData(ch, RK512_AREA_DW, 10, 5, 0x1010), 0); // DLE bytes both ways
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 5, &v), 0);
    EXPECT_EQ(v, 0x1010);
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_MB, 0, 5, &v), 0);
    EXPECT_EQ(v, 0x5A);

    int two[2] = {};
    ASSERT_EQ(RK512_DirectMultiReadData(ch, RK512_AREA_DW, 10, 0, 2, two, sizeof two), 0);
    EXPECT_EQ(two[0], 4660);
    EXPECT_EQ(two[1], 22136);
    int many[32];
    for (int i = 0; i < 32; ++i)
        many[i] = (i * 7 + 0x10) & 0xFF; // DLE among them
    ASSERT_EQ(RK512_DirectMultiWriteData(ch, RK512_AREA_MB, 0, 40, 32, many, sizeof many), 0);
    int back[32] = {};
    ASSERT_EQ(RK512_DirectMultiReadData(ch, RK512_AREA_MB, 0, 40, 32, back, sizeof back), 0);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(back[i], many[i]) << i;

    // The PLC's refusal comes back with its number; the link itself stays usable.
    v = -7;
    EXPECT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 99, 0, &v), 12510);
    EXPECT_EQ(v, -7);
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 1, &v), 0);
    EXPECT_EQ(v, 22136);
}

TEST_F(Simulator, PollingReadsAndWrites)
{
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_EQ(RK512_AddItem(ch, 0, RK512_AREA_DW, 10, 0, 2), 0);
    ASSERT_EQ(RK512_AddItem(ch, 0, RK512_AREA_DW, 10, 1, 2), 1);
    ASSERT_EQ(RK512_AddItem(ch, 0, RK512_AREA_DW, 30, 2, 2), 2);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_IsStarted(ch));
    ASSERT_TRUE(RK512_WaitPageRead(ch, kWait));
    EXPECT_EQ(RK512_GetValue(ch, 0), 4660);
    EXPECT_EQ(RK512_GetValue(ch, 1), 22136);

    ASSERT_TRUE(RK512_WaitWriteValue(ch, 2, 0x0B0B, kWait));
    EXPECT_EQ(RK512_GetErrorValue(ch, 2), 0);
    EXPECT_EQ(RK512_WaitReadValue(ch, 2, kWait), 0x0B0B);
    EXPECT_EQ(RK512_ErrorCode(ch), 0);

    // CloseComm ends the polling thread first.
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_FALSE(RK512_IsStarted(ch));
    EXPECT_FALSE(RK512_IsOpen(ch));
}

TEST_F(Simulator, StopAndCloseWhileClientsWait)
{
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_EQ(RK512_AddItem(ch, 0, RK512_AREA_DW, 10, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(RK512_StartPolling(ch));
        EXPECT_TRUE(RK512_WaitPageRead(ch, kWait));
        EXPECT_TRUE(RK512_StopPolling(ch));
        EXPECT_FALSE(RK512_StopPolling(ch));
    }
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_FALSE(RK512_IsStarted(ch));
}
