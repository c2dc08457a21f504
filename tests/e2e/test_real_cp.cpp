// The library against a simulator that behaves like a real communications processor: at
// most 128 data bytes per telegram with continuation telegrams, and a partner of high
// priority whose STX meets ours.
#include "../support/sim_channel.h"

#include <vector>

using s5sim::Area;
using s5sim::Fault;
using s5sim::FaultKind;
using testsupport::SimChannel;

namespace {

using Bytes = std::vector<uint8_t>;

Fault F(FaultKind kind, uint8_t errorNumber = 0)
{
    return Fault{kind, errorNumber, {}, 0, 0};
}

const Fault kPass{FaultKind::Delay, 0, {}, 0, 0}; // a piece served normally

// The request header of a first telegram, un-doubled.
Bytes Header(char command, char area, uint8_t db, uint8_t start, uint8_t length)
{
    return {0x00, 0x00, uint8_t(command), uint8_t(area), db, start, 0x00, length, 0xFF, 0x1F};
}

Bytes Continuation(char command, char area)
{
    return {0xFF, 0x00, uint8_t(command), uint8_t(area)};
}

// Word values with DLE bytes on both sides of every piece boundary.
uint16_t Pattern(int i)
{
    return static_cast<uint16_t>(i % 3 == 0 ? 0x1010 : (i % 3 == 1 ? 0x0310 : 0x1000 + i));
}

} // namespace

class RealCp : public SimChannel {
protected:
    void SetUp() override
    {
        simOptions.maxData = 128;
        SimChannel::SetUp();
        Limit(128);
    }
    void Limit(short bytes)
    {
        RK512_CloseComm(ch);
        ASSERT_TRUE(RK512_SetTelegramDataLimit(ch, bytes));
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
};

TEST_F(RealCp, LongReadsArriveWholeInPieces)
{
    for (int i = 0; i < 255; ++i)
        sim->setWord(Area::DB, 10, i, Pattern(i));
    struct Case {
        int words;
        std::vector<size_t> pieces; // data bytes of each reaction
    };
    for (const Case &c : {Case{128, {128, 128}}, Case{255, {128, 128, 128, 126}}, Case{64, {128}}}) {
        SCOPED_TRACE(c.words);
        sim->clearJobs();
        std::vector<int> v(static_cast<size_t>(c.words), -1);
        ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, static_cast<short>(c.words), v.data(), 4 * c.words), 0);
        for (int i = 0; i < c.words; ++i)
            ASSERT_EQ(v[static_cast<size_t>(i)], Pattern(i)) << i;
        const auto jobs = sim->jobs();
        ASSERT_EQ(jobs.size(), c.pieces.size());
        EXPECT_EQ(jobs[0].header, Header('E', 'D', 10, 0, static_cast<uint8_t>(c.words)));
        for (size_t k = 1; k < jobs.size(); ++k)
            EXPECT_EQ(jobs[k].header, Continuation('E', 'D')) << k;
    }
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
    EXPECT_EQ(RK512_LastErrorCode(ch), 0);
}

TEST_F(RealCp, LongWritesGoInPiecesAndLandWhole)
{
    for (int count : {128, 255}) {
        SCOPED_TRACE(count);
        sim->clearJobs();
        std::vector<int> v(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            v[static_cast<size_t>(i)] = Pattern(i + count);
        ASSERT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, static_cast<short>(count), v.data(), 4 * count), 0);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(sim->word(Area::T, 0, i), Pattern(i + count)) << i;
        const auto jobs = sim->jobs();
        ASSERT_EQ(jobs.size(), (2u * count + 127) / 128);
        EXPECT_EQ(jobs[0].header, Header('A', 'T', 0, 0, static_cast<uint8_t>(count)));
        EXPECT_EQ(jobs[0].payload.size(), 128u);
        Bytes all = jobs[0].payload;
        for (size_t k = 1; k < jobs.size(); ++k) {
            EXPECT_EQ(jobs[k].header, Continuation('A', 'T')) << k;
            all.insert(all.end(), jobs[k].payload.begin(), jobs[k].payload.end());
        }
        ASSERT_EQ(all.size(), 2u * count);
        EXPECT_EQ(all[0], Pattern(count) >> 8);
    }
}

TEST_F(RealCp, APieceThatFailsEndsTheJobWithItsCode)
{
    std::vector<int> v(255, -1);
    // The PLC refuses the second piece of a read: its error number, and no data.
    sim->injectFault(kPass);
    sim->injectFault(F(FaultKind::PlcError, 5));
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, 128, v.data(), 4 * 128), 32505);
    EXPECT_EQ(v[0], -1);
    // ... of a write: nothing is written.
    std::vector<int> w(128, 0x4242);
    sim->injectFault(kPass);
    sim->injectFault(F(FaultKind::PlcError, 5));
    EXPECT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, 128, w.data(), 4 * 128), 43505);
    EXPECT_EQ(sim->word(Area::T, 0, 0), 0);
    // A partner that falls silent in the third piece: that piece's attempts, then its code.
    sim->clearJobs();
    sim->injectFault(kPass);
    sim->injectFault(kPass);
    sim->injectFault(F(FaultKind::SilentStx));
    sim->injectFault(F(FaultKind::SilentStx));
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, 255, v.data(), 4 * 255), 32061);
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(sim->jobs().size(), 2u);
    EXPECT_EQ(RK512_LastErrorCode(ch), 2061);
}

TEST_F(RealCp, ATwoHundredWordTablePollsCleanly)
{
    RK512_CloseComm(ch);
    for (short i = 0; i < 200; ++i)
        RK512_AddItem(ch, 0, 0, 10, i, 2);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (int i = 0; i < 200; ++i)
        sim->setWord(Area::DB, 10, i, Pattern(i));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(RK512_WaitPageRead(ch, 10000));
    ASSERT_TRUE(RK512_WaitPageRead(ch, 10000));
    RK512_StopPolling(ch);
    for (short i = 0; i < 200; ++i)
        ASSERT_EQ(RK512_GetReadValue(ch, i), Pattern(i)) << i;
    EXPECT_EQ(RK512_LastErrorCode(ch), 0);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

TEST_F(RealCp, WithoutTheLimitALongReadFailsAsBefore)
{
    // One telegram for 128 words: the CP's first reaction brings only 128 bytes.
    Limit(0);
    std::vector<int> v(128, -1);
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, 128, v.data(), 4 * 128), 32018);
    EXPECT_EQ(RK512_LastErrorCode(ch), 2018);
    // A write that long is refused by the CP: wrong length.
    EXPECT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, 128, v.data(), 4 * 128), 43552);
}

TEST_F(RealCp, ACollisionIsResolvedWithTheJobDoneOnce)
{
    sim->setWord(Area::DB, 10, 0, 0x4711);
    sim->injectFault(F(FaultKind::Collide));
    int v = -1;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
    EXPECT_EQ(v, 0x4711);
    EXPECT_EQ(sim->jobs().size(), 1u);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
    // Written once as well, after giving way.
    sim->clearJobs();
    sim->injectFault(F(FaultKind::Collide));
    EXPECT_EQ(RK512_DirectWriteData(ch, 0, 10, 1, 0x0815), 0);
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 0x0815);
    EXPECT_EQ(sim->jobs().size(), 1u);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

TEST_F(RealCp, TheLimitIsAProtocolSetting)
{
    EXPECT_EQ(RK512_GetTelegramDataLimit(ch), 128);
    EXPECT_FALSE(RK512_SetTelegramDataLimit(ch, 64)); // the port is open
    RK512_CloseComm(ch);
    for (short bad : {1, 3, 127, 1026, -2, 2048})
        EXPECT_FALSE(RK512_SetTelegramDataLimit(ch, bad)) << bad;
    EXPECT_EQ(RK512_GetTelegramDataLimit(ch), 128);
    for (short good : {0, 2, 1024, 128})
        EXPECT_TRUE(RK512_SetTelegramDataLimit(ch, good)) << good;
    EXPECT_EQ(RK512_GetTelegramDataLimit(256), -1);
    EXPECT_FALSE(RK512_SetTelegramDataLimit(-1, 128));
}
