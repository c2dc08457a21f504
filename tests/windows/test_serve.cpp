// sondrik.dll serving the PLC's own jobs behind a COM port, while it polls. The harness starts
// the simulator with DB20.DW0..3 preset, pushing them (SEND) every 300 ms and pulling two words
// of our DB21 (FETCH) every 300 ms into its own DB21.
#include "sondrik.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kWait = 20000; // generous: the suite shares the machine
constexpr short ch = 4;

bool WaitForJob(char command, short db, RK512ServedJob *job)
{
    for (int i = 0; i < 20; ++i) { // a bound on the jobs looked at, each wait bounded too
        if (!RK512_WaitServedJob(ch, job, kWait))
            return false;
        if (job->Command == command && job->NumDB == db)
            return true;
    }
    return false;
}

} // namespace

TEST(Serve, ThePlcsSendAndFetchAreServedWhilePolling)
{
    const int com = wintest::SimulatorPort();
    if (com == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    ASSERT_TRUE(RK512_SetComm(ch, static_cast<short>(com), 9600, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(ch, 1000, 10, 500, 2, true, false));
    ASSERT_TRUE(RK512_ClearItems(ch));
    ASSERT_EQ(RK512_AddItem(ch, 0, RK512_AREA_DW, 10, 0, 2), 0);
    ASSERT_TRUE(RK512_DefineServedBlock(ch, 20, 8, RK512_SERVE_WRITE));
    ASSERT_TRUE(RK512_DefineServedBlock(ch, 21, 2, RK512_SERVE_READ));
    const int mine[2] = {0x1003, 0xFF10}; // DLE and 0xFF bytes in what the PLC fetches
    ASSERT_EQ(RK512_WriteServedBlock(ch, 21, 0, 2, mine, sizeof mine), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));

    RK512ServedJob job{};
    ASSERT_TRUE(WaitForJob('A', 20, &job));
    EXPECT_EQ(job.Start, 0);
    EXPECT_EQ(job.Count, 4);
    EXPECT_EQ(job.Error, 0);
    int pushed[4] = {};
    ASSERT_EQ(RK512_ReadServedBlock(ch, 20, 0, 4, pushed, sizeof pushed), 0);
    EXPECT_EQ(pushed[0], 0x1010);
    EXPECT_EQ(pushed[1], 0xFFFF);
    EXPECT_EQ(pushed[2], 0x0310);
    EXPECT_EQ(pushed[3], 4660);

    // A job of the PLC's that fell due before our port opened cost it its STX (the open
    // clears the input), and our first STX then met a PLC waiting for its DLE: one failed
    // attempt at the start is the line's due, not a fault. From here on none may fail.
    const int failedAtStart = RK512_ErrorCount(ch);
    ASSERT_TRUE(WaitForJob('E', 21, &job));
    EXPECT_EQ(job.Error, 0);
    // Our own jobs went on meanwhile: the item is read and nothing failed.
    ASSERT_TRUE(RK512_WaitPageRead(ch, kWait));
    EXPECT_EQ(RK512_GetValue(ch, 0), 4660);
    RK512_StopPolling(ch);
    int pulled[2] = {};
    ASSERT_EQ(RK512_DirectMultiReadData(ch, RK512_AREA_DW, 21, 0, 2, pulled, sizeof pulled), 0);
    EXPECT_EQ(pulled[0], mine[0]);
    EXPECT_EQ(pulled[1], mine[1]);
    EXPECT_EQ(RK512_ErrorCount(ch), failedAtStart) << "last error " << RK512_LastErrorCode(ch);
    EXPECT_TRUE(RK512_CloseComm(ch));
}
