// The library against a simulator that behaves like a real communications processor: at
// most 128 data bytes per telegram with continuation telegrams, and a partner of high
// priority whose STX meets ours.
#include "../support/sim_channel.h"

#include <algorithm>
#include <string>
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

// One brief fault inside a split transfer: the next attempt starts again from the command
// telegram (the CP counts bytes, so a repeated continuation would be taken as the next
// piece), and the confirmation run repeats the whole transfer.
TEST_F(RealCp, ABriefFaultInAPieceRestartsTheTransfer)
{
    struct Case {
        const char *what;
        bool write;
        int count; // words or timers
        FaultKind fault;
    };
    const Case cases[] = {
        {"read 150 words, piece 2 STX unanswered", false, 150, FaultKind::SilentStx},
        {"read 150 words, piece 2 reaction with a bad block check", false, 150, FaultKind::WrongBcc},
        {"read 150 words, piece 2 request not acknowledged", false, 150, FaultKind::SilentRequest},
        {"write 120 timers, piece 2 STX unanswered", true, 120, FaultKind::SilentStx},
        {"write 200 timers, piece 2 STX unanswered", true, 200, FaultKind::SilentStx},
        {"write 200 timers, piece 2 reaction never sent", true, 200, FaultKind::SilentReaction},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        std::vector<int> v(static_cast<size_t>(c.count), -1);
        for (int i = 0; i < c.count; ++i) {
            sim->setWord(Area::DB, 10, i, Pattern(i + round));
            v[static_cast<size_t>(i)] = Pattern(i + 7 * round);
        }
        sim->clearJobs();
        sim->injectFault(kPass);
        sim->injectFault(F(c.fault));
        const int errorsBefore = RK512_ErrorCount(ch);
        if (c.write) {
            ASSERT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, static_cast<short>(c.count), v.data(), 4 * c.count), 0);
            for (int i = 0; i < c.count; ++i)
                ASSERT_EQ(sim->word(Area::T, 0, i), Pattern(i + 7 * round)) << i;
        } else {
            ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, static_cast<short>(c.count), v.data(), 4 * c.count), 0);
            for (int i = 0; i < c.count; ++i)
                ASSERT_EQ(v[static_cast<size_t>(i)], Pattern(i + round)) << i;
        }
        EXPECT_EQ(RK512_ErrorCount(ch), errorsBefore + 1);
        // Every run after the failed one starts with the command telegram and is whole.
        const size_t pieces = (2u * static_cast<size_t>(c.count) + 127) / 128;
        size_t runs = 0;
        const auto jobs = sim->jobs();
        for (size_t k = 0; k < jobs.size(); ++k) {
            if (jobs[k].continuation)
                continue;
            if (k + pieces <= jobs.size() && std::all_of(jobs.begin() + static_cast<long>(k) + 1,
                                                         jobs.begin() + static_cast<long>(k + pieces),
                                                         [](const s5sim::LoggedJob &j) { return j.continuation; }))
                ++runs;
        }
        EXPECT_EQ(runs, 2u) << "a whole transfer, then its confirmation run";
        for (const auto &j : jobs)
            EXPECT_EQ(j.errorNumber, 0) << "the CP refused a piece";
    }
}

// The CP falls silent after acknowledging a piece and then sends a SEND request of its own:
// that telegram, which arrives where the piece's reaction was due, is no reaction (its
// fourth byte is no error number, and a piece it answered nothing for is not done). The
// transfer is run again from the command telegram and lands whole.
TEST_F(RealCp, APartnerTelegramInPlaceOfAPiecesReactionIsNoReaction)
{
    for (const bool write : {true, false}) {
        for (int piece : {1, 2}) {
            SCOPED_TRACE(std::string(write ? "write" : "read") + ", piece " + std::to_string(piece));
            const int round = piece + (write ? 10 : 20);
            std::vector<int> v(100, -1);
            for (int i = 0; i < 100; ++i) {
                sim->setWord(Area::DB, 10, i, Pattern(i + round));
                v[static_cast<size_t>(i)] = Pattern(i + 7 * round);
            }
            for (int k = 1; k < piece; ++k)
                sim->injectFault(kPass);
            sim->injectFault(F(FaultKind::SilentReaction));
            sim->injectFault(F(FaultKind::SendFirst));
            if (write) {
                ASSERT_EQ(RK512_DirectMultiWriteData(ch, 4, 0, 0, 100, v.data(), 4 * 100), 0);
                for (int i = 0; i < 100; ++i)
                    ASSERT_EQ(sim->word(Area::T, 0, i), Pattern(i + 7 * round)) << i;
            } else {
                ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, 100, v.data(), 4 * 100), 0);
                for (int i = 0; i < 100; ++i)
                    ASSERT_EQ(v[static_cast<size_t>(i)], Pattern(i + round)) << i;
            }
            EXPECT_EQ(sim->pendingFaults(), 0u);
        }
    }
}

// The same fault on a polled write of 100 timers in pieces of 64 bytes: the write lands
// and the items are written, nothing is reported as refused by the PLC.
TEST_F(RealCp, ABriefFaultInAPieceOfAPolledWriteLosesNothing)
{
    simOptions.maxData = 64;
    Reopen(true);
    Limit(64);
    RK512_CloseComm(ch);
    for (short i = 0; i < 100; ++i)
        RK512_AddItem(ch, 0, 4, 0, i, 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (short i = 0; i < 100; ++i)
        RK512_SetValue(ch, i, Pattern(i + 50));
    sim->injectFault(kPass);
    sim->injectFault(F(FaultKind::SilentStx));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(RK512_WaitPageWrite(ch, 10000));
    RK512_StopPolling(ch);
    for (short i = 0; i < 100; ++i) {
        ASSERT_EQ(sim->word(Area::T, 0, i), Pattern(i + 50)) << i;
        ASSERT_EQ(RK512_GetState(ch, i), 4) << i;
        ASSERT_EQ(RK512_GetErrorValue(ch, i), 0) << i;
    }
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
