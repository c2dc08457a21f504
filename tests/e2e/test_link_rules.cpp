// Rules of the link procedure that only show in counts and limits: the telegram count, the
// number of collisions one attempt gives way to, the largest telegram the port takes, and
// what a split read hands out when the PLC refuses a later piece. Built on the static
// library, so the channel's own counters can be read.
#include "../support/sim_channel.h"

#include "channel/channel_table.h"

#include <vector>

using s5sim::Area;
using s5sim::Fault;
using s5sim::FaultKind;
using testsupport::SimChannel;

namespace {

Fault F(FaultKind kind, uint8_t errorNumber = 0)
{
    return Fault{kind, errorNumber, {}, 0, 0};
}

uint32_t Telegrams()
{
    return sondrik::FindChannel(0)->TelegramCount.load();
}

} // namespace

using LinkRules = SimChannel;

// Every attempt counts as a telegram, the failed ones too.
TEST_F(LinkRules, EveryAttemptIsCounted)
{
    struct Case {
        std::vector<FaultKind> faults;
        int result;
        uint32_t telegrams;
    };
    const Case cases[] = {
        {{}, 0, 1},
        {{FaultKind::SilentStx}, 0, 3}, // failed, then the job and its confirmation run
        {{FaultKind::SilentStx, FaultKind::SilentStx}, 12061, 2},
        {{FaultKind::NakRequest}, 12042, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        for (FaultKind k : c.faults)
            sim->injectFault(F(k));
        const uint32_t before = Telegrams();
        int v = 0;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), c.result);
        EXPECT_EQ(Telegrams() - before, c.telegrams);
        sim->clearFaults();
    }
}

// One attempt gives way to at most 8 collisions; the partner's telegram after each is taken
// at once (its STX already came) and acknowledged.
TEST_F(LinkRules, AnAttemptGivesWayToEightCollisions)
{
    Reopen(true, false, 1);
    sim->setWord(Area::DB, 10, 0, 0x4711);
    for (int n : {1, 8, 9}) {
        SCOPED_TRACE(n);
        Reopen(true, false, 1);
        sim->setWord(Area::DB, 10, 0, 0x4711);
        for (int i = 0; i < n; ++i)
            sim->injectFault(F(FaultKind::Collide));
        int v = -1;
        const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
        if (n <= 8) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(v, 0x4711);
            EXPECT_EQ(RK512_ErrorCount(ch), 0);
        } else {
            EXPECT_EQ(r, 12006); // the 9th STX of the partner is not given way to
        }
        EXPECT_EQ(sim->collisions(), static_cast<size_t>(std::min(n, 8)));
    }
}

// A SEND telegram exactly as long as the port's write buffer goes out; one byte more is
// refused before anything is sent.
TEST_F(LinkRules, TheLongestTelegramIsTheWriteBuffer)
{
    const uint32_t buffer = sondrik::FindChannel(0)->Port.WriteBufferSize();
    ASSERT_EQ(buffer, 1024u);
    // 255 timers: header 10, data 510 and its doubled DLEs, DLE ETX and block check 3.
    std::vector<int> v(255, 0x0102);
    const auto withDles = [&](size_t extra) {
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = i < extra / 2 ? 0x1010 : (i == extra / 2 && extra % 2 ? 0x0010 : 0x0102);
    };
    withDles(buffer - 10 - 510 - 3);
    EXPECT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, 255, v.data(), 4 * 255), 0);
    EXPECT_EQ(sim->word(Area::T, 0, 0), 0x1010);
    EXPECT_EQ(sim->word(Area::T, 0, 254), 0x0102);
    sim->clearJobs();
    withDles(buffer - 10 - 510 - 3 + 1);
    EXPECT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, 255, v.data(), 4 * 255), 43108);
    EXPECT_TRUE(sim->jobs().empty());
}

// A split read that the PLC refuses in a later piece hands out nothing, even when that
// reaction carries data: the items keep what they had.
TEST_F(LinkRules, ASplitReadRefusedInALaterPieceHandsOutNothing)
{
    simOptions.maxData = 128;
    Reopen(true);
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetTelegramDataLimit(ch, 128));
    for (short i = 0; i < 128; ++i)
        RK512_AddItem(ch, 0, 0, 10, i, 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (int i = 0; i < 128; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(0x100 + i));
    sim->injectFault(Fault{FaultKind::Delay, 0, {}, 0, 0});
    sim->injectFault(F(FaultKind::PlcErrorWithData, 5));
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 127));
    for (short i = 0; i < 128; ++i) {
        ASSERT_EQ(RK512_GetValue(ch, i), 0) << i;
        ASSERT_EQ(RK512_GetErrorValue(ch, i), 2505) << i;
    }
}
