// Jobs the PLC starts, served from data blocks the client defines: a CP scripted byte by
// byte on a pty starts SEND and FETCH jobs and checks every reaction.
#include "sondrik.h"
#include "scripted_cp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace scriptedcp;
using testsupport::PtyPair;

namespace {

std::vector<int> Served(short ch, short db, short n)
{
    std::vector<int> v(static_cast<size_t>(n));
    EXPECT_EQ(RK512_ReadServedBlock(ch, db, 0, n, v.data(), n * 4), 0);
    return v;
}

// A direct read of DB10.DW0 on a thread of its own: its value, or -1 when it failed.
std::future<int> ReadDB10Word0(short channel)
{
    return std::async(std::launch::async, [channel] {
        int v = 0;
        return RK512_DirectReadData(channel, 0, 10, 0, &v) == 0 ? v : -1;
    });
}

class ServedJobs : public ::testing::Test {
protected:
    static constexpr short ch = 2;
    void SetUp() override
    {
        ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
        ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, true, false));
        ASSERT_TRUE(RK512_DefineServedBlock(ch, 20, 64, RK512_SERVE_READ | RK512_SERVE_WRITE));
        ASSERT_TRUE(RK512_DefineServedBlock(ch, 21, 4, RK512_SERVE_READ));
        ASSERT_TRUE(RK512_DefineServedBlock(ch, 22, 4, RK512_SERVE_WRITE));
        std::vector<int> init(64);
        for (int k = 0; k < 64; ++k)
            init[static_cast<size_t>(k)] = 0x0100 + k;
        ASSERT_EQ(RK512_WriteServedBlock(ch, 20, 0, 64, init.data(), 64 * 4), 0);
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    void TearDown() override
    {
        RK512_CloseComm(ch);
        for (short db : {20, 21, 22})
            RK512_DefineServedBlock(ch, db, 0, 0);
        RK512_SetTelegramDataLimit(ch, 0);
        RK512_SetHighPriority(ch, false);
        RK512_SetServeProc(ch, nullptr, nullptr);
        RK512ServedJob j;
        while (RK512_WaitServedJob(ch, &j, 0)) {
        }
        RK512_SetCommDevice(ch, nullptr);
    }
    PtyPair pty;
};

struct Step {
    Bytes telegram;
    Bytes reaction;
};
struct Case {
    const char *name;
    short dataLimit;
    std::vector<Step> steps;
    std::vector<int> db20Head; // DB20 DW0..3 afterwards
    RK512ServedJob record;     // the one job recorded (Sequence not compared)
};

const std::vector<int> kUntouched{0x100, 0x101, 0x102, 0x103};

} // namespace

// Each case: the CP's telegrams, the reactions byte for byte, the data afterwards and the
// job's record. Refused jobs write nothing.
TEST_F(ServedJobs, ReactionsByteForByte)
{
    const Case cases[] = {
        {"SEND, a DLE in the data",
         0,
         {{B({0, 0, 'A', 'D', 20, 1, 0, 2, 0xFF, 0xFF, 0x10, 0x03, 0xAB, 0xCD}), B({0, 0, 0, 0})}},
         {0x100, 0x1003, 0xABCD, 0x103},
         {'A', 20, 1, 2, 0xFF, 0x0F, 0x0F, 0, 0}},
        {"SEND in two pieces",
         0,
         {{B({0, 0, 'A', 'D', 20, 0, 0, 2, 0xFF, 0xFF, 0x11, 0x22}), B({0, 0, 0, 0})},
          {B({0xFF, 0, 'A', 'D', 0x33, 0x44}), B({0xFF, 0, 0, 0})}},
         {0x1122, 0x3344, 0x102, 0x103},
         {'A', 20, 0, 2, 0xFF, 0x0F, 0x0F, 0, 0}},
        {"FETCH",
         0,
         {{B({0, 0, 'E', 'D', 20, 2, 0, 2, 0xFF, 0x1F}), B({0, 0, 0, 0, 0x01, 0x02, 0x01, 0x03})}},
         kUntouched,
         {'E', 20, 2, 2, 0xFF, 0x0F, 0x01, 0, 0}},
        {"FETCH in pieces of the data limit",
         4,
         {{B({0, 0, 'E', 'D', 20, 0, 0, 3, 0xFF, 0xFF}), B({0, 0, 0, 0, 1, 0, 1, 1})},
          {B({0xFF, 0, 'E', 'D'}), B({0xFF, 0, 0, 0, 1, 2})}},
         kUntouched,
         {'E', 20, 0, 3, 0xFF, 0x0F, 0x0F, 0, 0}},
        {"0x0A not served", 0, {{B({0, 0, 'E', 'D', 30, 0, 0, 1, 0xFF, 0xFF}), B({0, 0, 0, 0x0A})}}, kUntouched,
         {'E', 30, 0, 1, 0xFF, 0x0F, 0x0F, 0x0A, 0}},
        {"0x0A read only", 0, {{B({0, 0, 'A', 'D', 21, 0, 0, 1, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0x0A})}},
         kUntouched, {'A', 21, 0, 1, 0xFF, 0x0F, 0x0F, 0x0A, 0}},
        {"0x0C past the end", 0, {{B({0, 0, 'A', 'D', 20, 63, 0, 2, 0xFF, 0xFF, 1, 2, 3, 4}), B({0, 0, 0, 0x0C})}},
         kUntouched, {'A', 20, 63, 2, 0xFF, 0x0F, 0x0F, 0x0C, 0}},
        {"0x10 area", 0, {{B({0, 0, 'A', 'M', 20, 0, 0, 1, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0x10})}}, kUntouched,
         {'A', 20, 0, 1, 0xFF, 0x0F, 0x0F, 0x10, 0}},
        {"0x16 command", 0, {{B({0, 0, 'B', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0x16})}},
         kUntouched, {'B', 20, 0, 1, 0xFF, 0x0F, 0x0F, 0x16, 0}},
        {"0x34 length", 0, {{B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 1, 2, 3}), B({0, 0, 0, 0x34})}},
         kUntouched, {'A', 20, 0, 1, 0xFF, 0x0F, 0x0F, 0x34, 0}},
        {"0x34 short header", 0, {{B({0, 0, 'A', 'D', 20, 0}), B({0, 0, 0, 0x34})}}, kUntouched,
         {'A', 0, 0, 0, 0xFF, 0x0F, 0x0F, 0x34, 0}},
        {"0x36 no job under way", 0, {{B({0xFF, 0, 'A', 'D', 1, 2}), B({0xFF, 0, 0, 0x36})}}, kUntouched,
         {'A', 0, 0, 0, 0xFF, 0x0F, 0x0F, 0x36, 0}},
    };
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dataLimit) {
            ASSERT_TRUE(RK512_CloseComm(ch));
            ASSERT_TRUE(RK512_SetTelegramDataLimit(ch, c.dataLimit));
            ASSERT_TRUE(RK512_OpenComm(ch));
        }
        for (const Step &s : c.steps) {
            const Seen seen = Exchange(pty, s.telegram);
            EXPECT_TRUE(seen.acknowledged);
            EXPECT_EQ(seen.reaction, s.reaction);
        }
        std::vector<int> head(4);
        ASSERT_EQ(RK512_ReadServedBlock(ch, 20, 0, 4, head.data(), sizeof(int) * 4), 0);
        EXPECT_EQ(head, c.db20Head);
        RK512ServedJob j{};
        ASSERT_TRUE(RK512_WaitServedJob(ch, &j, 3000));
        if (sequence) {
            EXPECT_EQ(j.Sequence, sequence + 1) << "numbered 1, 2, 3 ...";
        }
        sequence = j.Sequence;
        EXPECT_EQ(j.Command, c.record.Command);
        EXPECT_EQ(j.NumDB, c.record.NumDB);
        EXPECT_EQ(j.Start, c.record.Start);
        EXPECT_EQ(j.Count, c.record.Count);
        EXPECT_EQ(j.CoordByte, c.record.CoordByte);
        EXPECT_EQ(j.CoordBit, c.record.CoordBit);
        EXPECT_EQ(j.Cpu, c.record.Cpu);
        EXPECT_EQ(j.Error, c.record.Error);
        EXPECT_FALSE(RK512_WaitServedJob(ch, &j, 0)) << "one record a job";
        // Back to the initial data for the next case.
        const int init[] = {0x100, 0x101, 0x102, 0x103};
        ASSERT_EQ(RK512_WriteServedBlock(ch, 20, 0, 4, init, sizeof init), 0);
        if (c.dataLimit) {
            ASSERT_TRUE(RK512_CloseComm(ch));
            ASSERT_TRUE(RK512_SetTelegramDataLimit(ch, 0));
            ASSERT_TRUE(RK512_OpenComm(ch));
        }
    }
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

// A FETCH of the whole block goes in pieces of 128 bytes when no limit is set; a SEND
// comes in pieces as large as the CP makes them.
TEST_F(ServedJobs, LongJobsUseContinuationTelegrams)
{
    Seen s = Exchange(pty, B({0, 0, 'E', 'D', 20, 0, 0, 64, 0xFF, 0xFF}));
    ASSERT_EQ(s.reaction.size(), 4u + 128u);
    EXPECT_EQ(Bytes(s.reaction.begin(), s.reaction.begin() + 6), B({0, 0, 0, 0, 0x01, 0x00}));
    EXPECT_EQ(Bytes(s.reaction.end() - 2, s.reaction.end()), B({0x01, 0x3F}));
    // A SEND of 64 words in pieces of 30, 50 and 48 bytes.
    Bytes data;
    for (int k = 0; k < 128; ++k)
        data.push_back(static_cast<uint8_t>(k + 7));
    Bytes first = B({0, 0, 'A', 'D', 20, 0, 0, 64, 0xFF, 0xFF});
    first.insert(first.end(), data.begin(), data.begin() + 30);
    Bytes second = B({0xFF, 0, 'A', 'D'});
    second.insert(second.end(), data.begin() + 30, data.begin() + 80);
    Bytes third = B({0xFF, 0, 'A', 'D'});
    third.insert(third.end(), data.begin() + 80, data.end());
    EXPECT_EQ(Exchange(pty, first).reaction, B({0, 0, 0, 0}));
    EXPECT_EQ(Served(ch, 20, 1)[0], 0x100) << "stored only when the whole job arrived";
    EXPECT_EQ(Exchange(pty, second).reaction, B({0xFF, 0, 0, 0}));
    EXPECT_EQ(Exchange(pty, third).reaction, B({0xFF, 0, 0, 0}));
    const std::vector<int> v = Served(ch, 20, 64);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(v[static_cast<size_t>(k)], ((2 * k + 7) << 8) | (2 * k + 8)) << k;
}

TEST_F(ServedJobs, CoordinationFlag)
{
    // Flag byte 5, bit 2, CPU 1.
    const Bytes send = B({0, 0, 'A', 'D', 22, 0, 0, 1, 5, 0x12, 0x12, 0x34});
    EXPECT_EQ(Exchange(pty, send).reaction, B({0, 0, 0, 0}));
    EXPECT_TRUE(RK512_GetCoordFlag(ch, 5, 2));
    EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 22, 0, 0, 1, 5, 0x12, 0x56, 0x78})).reaction, B({0, 0, 0, 0x2A}));
    // A SEND in two telegrams is refused at its first, not only when its last has come.
    EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 22, 0, 0, 2, 5, 0x12, 0x56, 0x78})).reaction, B({0, 0, 0, 0x2A}));
    std::vector<int> v(1);
    ASSERT_EQ(RK512_ReadServedBlock(ch, 22, 0, 1, v.data(), 4), 0);
    EXPECT_EQ(v[0], 0x1234);
    EXPECT_TRUE(RK512_ClearCoordFlag(ch, 5, 2));
    EXPECT_FALSE(RK512_GetCoordFlag(ch, 5, 2));
    EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 22, 0, 0, 1, 5, 0x12, 0x56, 0x78})).reaction, B({0, 0, 0, 0}));
    ASSERT_EQ(RK512_ReadServedBlock(ch, 22, 0, 1, v.data(), 4), 0);
    EXPECT_EQ(v[0], 0x5678);
    EXPECT_FALSE(RK512_GetCoordFlag(ch, 255, 0));
    EXPECT_FALSE(RK512_ClearCoordFlag(ch, 5, 8));
}

// A wrong block check, a telegram broken off mid-way and garbage before the STX: NAK at the
// link level (or no reaction), nothing stored, and the next job is served as usual.
TEST_F(ServedJobs, BrokenAndGarbledTelegrams)
{
    const Bytes send = B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 0x55, 0x66});
    // Wrong block check.
    Bytes bad = Frame(send);
    bad.back() ^= 0x01;
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    pty.send(bad);
    EXPECT_EQ(pty.receive(1), B({NAK}));
    // Broken off after half the telegram: the library waits its time-out, then NAK.
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    const Bytes whole = Frame(send);
    pty.send(Bytes(whole.begin(), whole.begin() + 5));
    EXPECT_EQ(pty.receive(1, 3000), B({NAK}));
    EXPECT_EQ(Served(ch, 20, 1)[0], 0x100);
    // Garbage, then a whole job.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the NAK pause ends
    pty.send({0x55, 0x66});
    const Seen s = Exchange(pty, send);
    EXPECT_EQ(s.reaction, B({0, 0, 0, 0}));
    EXPECT_EQ(Served(ch, 20, 1)[0], 0x5566);
    RK512ServedJob j{};
    ASSERT_TRUE(RK512_WaitServedJob(ch, &j, 1000));
    EXPECT_EQ(j.Error, 0);
    EXPECT_FALSE(RK512_WaitServedJob(ch, &j, 0)) << "the broken telegrams made no job";
}

// Without served blocks a telegram the partner starts while the channel is idle is left
// on the line, as before: nothing answers it until the channel's next job.
TEST_F(ServedJobs, ANonServingChannelDoesNotAnswerWhileIdle)
{
    for (short db : {20, 21, 22})
        ASSERT_TRUE(RK512_DefineServedBlock(ch, db, 0, 0));
    pty.send({STX});
    EXPECT_TRUE(pty.receive(1, 300).empty());
}

// Served while the channel's own direct call runs: the PLC's STX answers ours (a collision).
// With low priority the channel gives way, serves, then sends its own job; no failed attempt.
// With high priority it waits for the PLC's DLE, does its job, and serves the PLC's after.
TEST_F(ServedJobs, CollisionsByPriority)
{
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "high" : "low");
        ASSERT_TRUE(RK512_CloseComm(ch));
        ASSERT_TRUE(RK512_SetHighPriority(ch, high));
        ASSERT_TRUE(RK512_OpenComm(ch));
        auto own = std::async(std::launch::async, [] { return RK512_DirectWriteData(ch, 0, 10, 0, 0x4242); });
        ASSERT_EQ(pty.receive(1), B({STX}));
        pty.send({STX}); // the CP starts too
        const Bytes plcSend = B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 0x77, 0x88});
        const Bytes ownTelegram = Frame(B({0, 0, 'A', 'D', 10, 0, 0, 1, 0xFF, 0x1F, 0x42, 0x42}));
        const auto serveOwn = [&] {
            pty.send({DLE});
            EXPECT_EQ(pty.receive(ownTelegram.size()), ownTelegram);
            pty.send({DLE, STX});
            EXPECT_EQ(pty.receive(1), B({DLE}));
            pty.send(Frame(B({0, 0, 0, 0})));
            EXPECT_EQ(pty.receive(1), B({DLE}));
        };
        const auto plcJob = [&](bool stxSent) {
            if (!stxSent)
                pty.send({STX});
            EXPECT_EQ(pty.receive(1), B({DLE}));
            pty.send(Frame(plcSend));
            EXPECT_EQ(pty.receive(1), B({DLE}));
            EXPECT_EQ(pty.receive(1), B({STX}));
            pty.send({DLE});
            EXPECT_EQ(ReadTelegram(pty), B({0, 0, 0, 0}));
            pty.send({DLE});
        };
        if (!high) {
            plcJob(true);                          // the channel gives way
            EXPECT_EQ(pty.receive(1), B({STX})); // then its own job again
            serveOwn();
        } else {
            EXPECT_TRUE(pty.receive(1, 200).empty()) << "the PLC's STX is ignored";
            serveOwn(); // the CP gives way: DLE to the channel's STX
            plcJob(false);
        }
        EXPECT_EQ(own.get(), 0);
        EXPECT_EQ(RK512_ErrorCount(ch), 0);
        EXPECT_EQ(Served(ch, 20, 1)[0], 0x7788);
        const int init = 0x100;
        ASSERT_EQ(RK512_WriteServedBlock(ch, 20, 0, 1, &init, sizeof init), 0);
    }
    EXPECT_FALSE(RK512_SetHighPriority(ch, true)) << "refused while open";
}

// The client writes whole blocks of equal words while the CP fetches them, and reads while
// the CP sends equal words: neither side ever sees half of the other's write.
TEST_F(ServedJobs, ConsistentUnderConcurrentClientWrites)
{
    std::atomic<bool> done{false};
    const std::vector<int> zeros(64, 0);
    ASSERT_EQ(RK512_WriteServedBlock(ch, 20, 0, 64, zeros.data(), 64 * 4), 0);
    auto writer = std::async(std::launch::async, [&] {
        std::vector<int> v(64);
        for (int n = 1; !done; ++n) {
            std::fill(v.begin(), v.end(), n & 0xFFFF);
            EXPECT_EQ(RK512_WriteServedBlock(ch, 20, 0, 64, v.data(), 64 * 4), 0);
        }
    });
    for (int k = 0; k < 30; ++k) {
        const Seen first = Exchange(pty, B({0, 0, 'E', 'D', 20, 0, 0, 64, 0xFF, 0xFF}));
        ASSERT_EQ(first.reaction.size(), 132u);
        for (size_t b = 4; b + 1 < first.reaction.size(); b += 2)
            ASSERT_EQ(first.reaction[b] * 256 + first.reaction[b + 1], first.reaction[4] * 256 + first.reaction[5])
                << "word " << (b - 4) / 2;
    }
    done = true;
    writer.get();
    done = false;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<int> v(64);
        int reads = 0;
        while (!done) {
            EXPECT_EQ(RK512_ReadServedBlock(ch, 20, 0, 64, v.data(), 64 * 4), 0);
            for (int w : v)
                EXPECT_EQ(w, v[0]);
            ++reads;
        }
        return reads;
    });
    for (int k = 1; k <= 30; ++k) {
        Bytes head = B({0, 0, 'A', 'D', 20, 0, 0, 64, 0xFF, 0xFF});
        Bytes a = head, c = B({0xFF, 0, 'A', 'D'});
        for (int w = 0; w < 64; ++w) {
            Bytes &t = w < 20 ? a : c;
            t.push_back(static_cast<uint8_t>(k));
            t.push_back(static_cast<uint8_t>(k));
        }
        EXPECT_EQ(Exchange(pty, a).reaction, B({0, 0, 0, 0}));
        EXPECT_EQ(Exchange(pty, c).reaction, B({0xFF, 0, 0, 0}));
    }
    done = true;
    EXPECT_GT(reader.get(), 0);
}

// A close while the CP's job is under way ends serving at once; the port can be opened again
// and serves as before. A stop of polling meanwhile does not end serving.
TEST_F(ServedJobs, CloseWhileAPlcJobIsUnderWay)
{
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    const Bytes whole = Frame(B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 0x55, 0x66}));
    pty.send(Bytes(whole.begin(), whole.begin() + 4));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(RK512_IsOpen(ch));
    EXPECT_EQ(Served(ch, 20, 1)[0], 0x100);
    (void)pty.receive(64, 100); // whatever the line had
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(RK512_StopPolling(ch));
    // The channel's next job first lets the line fall quiet; a PLC job that starts meanwhile
    // is served (not dropped with the leftovers), then the channel's own job goes out.
    auto own = std::async(std::launch::async, [] {
        int v = 0;
        return RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Exchange(pty, B({0, 0, 'E', 'D', 21, 0, 0, 1, 0xFF, 0xFF})).reaction, B({0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({DLE});
    EXPECT_EQ(ReadTelegram(pty), B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F}));
    pty.send({DLE, STX});
    EXPECT_EQ(pty.receive(1), B({DLE}));
    pty.send(Frame(B({0, 0, 0, 0, 0x12, 0x34})));
    EXPECT_EQ(pty.receive(1), B({DLE}));
    EXPECT_EQ(own.get(), 0);
}

// A stop of polling that comes while the reaction to the CP's telegram is owed waits until
// the reaction is out: a CP waiting for it would take the channel's next STX as the
// reaction's and the channel's request as the reaction telegram.
TEST_F(ServedJobs, AStopOfPollingLetsAnOwedReactionGoOut)
{
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_TRUE(RK512_SetParam(ch, 3000, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch)); // no items: the line is the CP's
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    pty.send(Frame(B({0, 0, 'A', 'D', 20, 5, 0, 1, 0xFF, 0xFF, 0x12, 0x34})));
    ASSERT_EQ(pty.receive(1), B({DLE}));
    ASSERT_EQ(pty.receive(1), B({STX})); // the reaction is on its way
    auto stop = std::async(std::launch::async, [] { return RK512_StopPolling(ch); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    pty.send({DLE});
    EXPECT_EQ(ReadTelegram(pty), B({0, 0, 0, 0}));
    pty.send({DLE});
    EXPECT_TRUE(stop.get());
    EXPECT_EQ(Served(ch, 20, 6)[5], 0x1234);
    RK512ServedJob j{};
    ASSERT_TRUE(RK512_WaitServedJob(ch, &j, 3000));
    EXPECT_EQ(j.Error, 0);
    // The channel's next job meets a CP that is idle again.
    auto own = ReadDB10Word0(ch);
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({DLE});
    EXPECT_EQ(ReadTelegram(pty), B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F}));
    pty.send({DLE, STX});
    EXPECT_EQ(pty.receive(1), B({DLE}));
    pty.send(Frame(B({0, 0, 0, 0, 0x56, 0x78})));
    EXPECT_EQ(pty.receive(1), B({DLE}));
    EXPECT_EQ(own.get(), 0x5678);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

// A reaction telegram that reaches the channel as a job (the CP took the channel's
// reaction for a job of the channel's, and answered it) is acknowledged and gets no
// reaction: answered, it would be answered again, and the two would never stop.
TEST_F(ServedJobs, AReactionTelegramGetsNoReaction)
{
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    pty.send(Frame(B({0, 0, 0, 0x16})));
    ASSERT_EQ(pty.receive(1), B({DLE}));
    EXPECT_TRUE(pty.receive(1, 500).empty());
    EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 0x12, 0x34})).reaction, B({0, 0, 0, 0}));
    RK512ServedJob j{};
    ASSERT_TRUE(RK512_WaitServedJob(ch, &j, 3000));
    EXPECT_EQ(j.Command, 'A');
    EXPECT_FALSE(RK512_WaitServedJob(ch, &j, 0)) << "the reaction is no job";
}

// A CP that turns the channel's job down, or drops it once acknowledged, and starts one of
// its own at once: its STX after a NAK to the channel's STX, in place of the DLE to the
// channel's telegram, or in place of the reaction is answered and its job served (a command
// telegram is never taken for a reaction, whose fourth byte, 'D', would read as an error
// number). Then the channel's job goes out again, with a confirmation run after a failed
// attempt.
TEST_F(ServedJobs, APartnerJobInPlaceOfAnAnswerIsServed)
{
    enum Where { kAfterStx, kAfterTelegram, kAfterAcknowledgement };
    struct Turn {
        const char *name;
        Where where;
        int runs;
        int failedAttempts;
    };
    const Bytes request = B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F});
    int value = 0x5600;
    for (const Turn t : {Turn{"NAK and STX in answer to the channel's STX", kAfterStx, 1, 0},
                         Turn{"STX in place of the DLE to the channel's telegram", kAfterTelegram, 2, 1},
                         Turn{"a job of its own in place of the reaction", kAfterAcknowledgement, 2, 1}}) {
        SCOPED_TRACE(t.name);
        ++value;
        const int errorsBefore = RK512_ErrorCount(ch);
        auto own = ReadDB10Word0(ch);
        ASSERT_EQ(pty.receive(1), B({STX}));
        if (t.where == kAfterStx) {
            pty.send({NAK});
        } else {
            pty.send({DLE});
            ASSERT_EQ(ReadTelegram(pty), request);
            if (t.where == kAfterAcknowledgement)
                pty.send({DLE});
        }
        const Seen mine = Exchange(pty, B({0, 0, 'A', 'D', 20, 4, 0, 1, 0xFF, 0xFF, 0x43, value & 0xFF}));
        EXPECT_TRUE(mine.acknowledged);
        EXPECT_EQ(mine.reaction, B({0, 0, 0, 0}));
        for (int run = 0; run < t.runs; ++run) {
            ASSERT_EQ(pty.receive(1), B({STX})) << run;
            pty.send({DLE});
            ASSERT_EQ(ReadTelegram(pty), request) << run;
            pty.send({DLE, STX});
            ASSERT_EQ(pty.receive(1), B({DLE}));
            pty.send(Frame(B({0, 0, 0, 0, value >> 8, value & 0xFF})));
            ASSERT_EQ(pty.receive(1), B({DLE}));
        }
        EXPECT_EQ(own.get(), value);
        EXPECT_EQ(RK512_ErrorCount(ch) - errorsBefore, t.failedAttempts);
        EXPECT_EQ(Served(ch, 20, 5)[4], 0x4300 | (value & 0xFF));
        RK512ServedJob j{};
        ASSERT_TRUE(RK512_WaitServedJob(ch, &j, 3000));
        EXPECT_EQ(j.Error, 0);
        EXPECT_TRUE(pty.receive(1, 300).empty()) << "nothing more on the line";
    }
}

// The client's function sees each job once its reaction is out, with its sequence number.
namespace {
struct ProcLog {
    std::atomic<int> calls{0};
    std::atomic<int> lastWord{-1};
    std::atomic<uint32_t> firstSequence{0};
    std::atomic<uint32_t> lastSequence{0};
};
void RK512_CALL OnServed(short channel, const RK512ServedJob *job, void *user)
{
    auto *log = static_cast<ProcLog *>(user);
    int v = -1;
    RK512_ReadServedBlock(channel, job->NumDB, job->Start, 1, &v, sizeof v);
    log->lastWord = v;
    if (log->calls == 0)
        log->firstSequence = job->Sequence;
    log->lastSequence = job->Sequence;
    ++log->calls;
}
} // namespace

TEST_F(ServedJobs, ServeProcSeesEachJob)
{
    ProcLog log;
    ASSERT_TRUE(RK512_SetServeProc(ch, OnServed, &log));
    EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 20, 3, 0, 1, 0xFF, 0xFF, 0x12, 0x34})).reaction, B({0, 0, 0, 0}));
    EXPECT_EQ(Exchange(pty, B({0, 0, 'E', 'D', 20, 3, 0, 1, 0xFF, 0xFF})).reaction, B({0, 0, 0, 0, 0x12, 0x34}));
    for (int k = 0; k < 300 && log.calls < 2; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(log.lastWord, 0x1234);
    EXPECT_EQ(log.lastSequence, log.firstSequence + 1);
    ASSERT_TRUE(RK512_SetServeProc(ch, nullptr, nullptr));
}

TEST(ServedApi, BadArguments)
{
    EXPECT_FALSE(RK512_DefineServedBlock(-1, 20, 4, 3));
    EXPECT_FALSE(RK512_DefineServedBlock(3, 0, 4, 3));
    EXPECT_FALSE(RK512_DefineServedBlock(3, 20, 2049, 3));
    EXPECT_FALSE(RK512_DefineServedBlock(3, 20, 4, 0));
    EXPECT_EQ(RK512_ReadServedBlock(-1, 20, 0, 1, nullptr, 0), -1);
    EXPECT_EQ(RK512_ReadServedBlock(3, 20, 0, 1, nullptr, 0), 1);
    ASSERT_TRUE(RK512_DefineServedBlock(3, 20, 4, 3));
    EXPECT_EQ(RK512_ReadServedBlock(3, 20, 0, 1, nullptr, 4), 3);
    EXPECT_EQ(RK512_WriteServedBlock(3, 20, 2, 3, nullptr, 12), 2);
    EXPECT_FALSE(RK512_WaitServedJob(3, nullptr, 0));
    RK512ServedJob j;
    EXPECT_FALSE(RK512_WaitServedJob(3, &j, 10));
    EXPECT_FALSE(RK512_GetCoordFlag(-1, 0, 0));
    EXPECT_TRUE(RK512_DefineServedBlock(3, 20, 0, 0));
}

// Polling runs (reads of DB10 DW0 and writes of DB10 DW1) while the CP sends into DB20 every
// 20 ms and meets every third request of the channel with an STX of its own: every job of
// the CP is answered, every write of the channel reaches the CP once, nothing fails.
TEST_F(ServedJobs, ServedWhilePollingWithCollisions)
{
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 1, 2), 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    BusyCp cp(pty, 3, 20);
    ASSERT_TRUE(RK512_StartPolling(ch));
    constexpr int kWrites = 25;
    for (int v = 1; v <= kWrites; ++v)
        ASSERT_TRUE(RK512_WaitWriteValue(ch, 1, v, 5000)) << v;
    for (int k = 0; k < 500 && cp.ownServed < 30; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cp.Stop(); // its job under way first: a stop of polling breaks off a PLC telegram still arriving
    ASSERT_TRUE(RK512_StopPolling(ch));
    EXPECT_EQ(RK512_GetValue(ch, 0), 0x0707);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
    EXPECT_EQ(cp.ownFailed, 0);
    EXPECT_EQ(cp.badRequests, 0);
    EXPECT_GE(cp.ownServed, 30);
    EXPECT_GT(cp.collisions, 0);
    const std::map<int, int> sends = cp.SendsSeen();
    for (int v = 1; v <= kWrites; ++v)
        EXPECT_EQ(sends.count(v) ? sends.at(v) : 0, 1) << "write " << v;
    int records = 0;
    RK512ServedJob j;
    while (RK512_WaitServedJob(ch, &j, 0)) {
        EXPECT_EQ(j.Error, 0);
        ++records;
    }
    EXPECT_EQ(records, cp.ownServed.load()) << "one record for every job of the CP";
    EXPECT_EQ(Served(ch, 20, 1)[0], cp.ownServed + cp.ownFailed);
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_TRUE(RK512_ClearItems(ch));
}
