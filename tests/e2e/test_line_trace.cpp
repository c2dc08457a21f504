// The line trace against the simulator: every byte both ways, in order, on the I/O thread.
#include "../support/sim_channel.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using s5sim::Area;
using testsupport::SimChannel;

namespace {

struct Recorder {
    std::mutex m;
    std::vector<uint8_t> sent, received;
    std::vector<int> directions;
    std::atomic<int> calls{0};
    short channel = -1;
    bool getterAnswered = true;
};

void RK512_CALL Record(short channel, int direction, const unsigned char *data, int count, void *user)
{
    auto &r = *static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> g(r.m);
    r.channel = channel;
    r.directions.push_back(direction);
    auto &to = direction == RK512_TRACE_SENT ? r.sent : r.received;
    to.insert(to.end(), data, data + count);
    // Status getters stay usable from inside the trace.
    r.getterAnswered = r.getterAnswered && RK512_IsOpen(channel) && RK512_ErrorCount(channel) >= 0;
    ++r.calls;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

using LineTrace = SimChannel;

TEST_F(LineTrace, SeesEveryByteOfAnExchangeBothWays)
{
    sim->setWord(Area::DB, 10, 0, 0x0102);
    Recorder r;
    ASSERT_TRUE(RK512_SetTraceProc(ch, Record, &r));
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
    ASSERT_TRUE(RK512_SetTraceProc(ch, nullptr, nullptr));

    const std::vector<uint8_t> request = {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF9};
    // STX, request, DLE answering the reaction's STX, final DLE.
    EXPECT_EQ(r.sent, Concat({{0x02}, request, {0x10}, {0x10}}));
    // DLE after STX, DLE acknowledging the request, STX, reaction with the data word.
    ASSERT_GE(r.received.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(r.received.begin(), r.received.begin() + 3), (std::vector<uint8_t>{0x10, 0x10, 0x02}));
    const std::vector<uint8_t> reaction(r.received.begin() + 3, r.received.end());
    ASSERT_EQ(reaction.size(), 9u);
    EXPECT_EQ(reaction[3], 0x00);                         // PLC error number
    EXPECT_EQ(reaction[4], 0x01);
    EXPECT_EQ(reaction[5], 0x02);
    EXPECT_EQ(r.directions.front(), RK512_TRACE_SENT);
    EXPECT_EQ(r.channel, ch);
    EXPECT_TRUE(r.getterAnswered);

    // Removed: nothing more is reported.
    const int before = r.calls;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
    EXPECT_EQ(r.calls, before);
}

TEST_F(LineTrace, RefusedForABadChannel)
{
    Recorder r;
    EXPECT_FALSE(RK512_SetTraceProc(-1, Record, &r));
    EXPECT_FALSE(RK512_SetTraceProc(256, Record, &r));
    EXPECT_FALSE(RK512_SetTraceProc(32767, nullptr, nullptr));
    // A trace on another channel sees nothing of this one.
    ASSERT_TRUE(RK512_SetTraceProc(1, Record, &r));
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
    EXPECT_EQ(r.calls, 0);
    ASSERT_TRUE(RK512_SetTraceProc(1, nullptr, nullptr));
}

namespace {

std::atomic<int> g_selfRemovals{0};

void RK512_CALL RemoveItself(short channel, int, const unsigned char *, int, void *)
{
    ++g_selfRemovals;
    RK512_SetTraceProc(channel, nullptr, nullptr); // must not wait for itself
}

struct Watch {
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<int> calls{0};
};

void RK512_CALL Watched(short, int, const unsigned char *, int, void *user)
{
    auto &w = *static_cast<Watch *>(user);
    ++w.calls;
    if (w.removed)
        ++w.callsAfterRemoval;
}

} // namespace

TEST_F(LineTrace, ATraceMayRemoveItself)
{
    ASSERT_TRUE(RK512_SetTraceProc(ch, RemoveItself, nullptr));
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
    EXPECT_EQ(g_selfRemovals, 1);
}

// Installed and removed from a client thread while the polling thread runs its exchanges:
// once the removal returns, the old function never runs again.
TEST_F(LineTrace, RemovalWhilePollingEndsEveryCall)
{
    RK512_CloseComm(ch);
    ASSERT_GE(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    Watch w;
    for (int round = 0; round < 200; ++round) {
        w.removed = false;
        ASSERT_TRUE(RK512_SetTraceProc(ch, Watched, &w));
        std::this_thread::yield();
        ASSERT_TRUE(RK512_SetTraceProc(ch, nullptr, nullptr));
        w.removed = true;
    }
    // Let the trace see some traffic for certain, then stop.
    w.removed = false;
    ASSERT_TRUE(RK512_SetTraceProc(ch, Watched, &w));
    EXPECT_TRUE(RK512_WaitPageRead(ch, 5000));
    EXPECT_TRUE(RK512_WaitPageRead(ch, 5000));
    ASSERT_TRUE(RK512_SetTraceProc(ch, nullptr, nullptr));
    w.removed = true;
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_GT(w.calls, 0);
    EXPECT_EQ(w.callsAfterRemoval, 0);
}

namespace {

struct ItemReader {
    std::atomic<int> calls{0};
    std::atomic<bool> sane{true};
};

// Reads items of its own channel from inside the trace, while the I/O thread holds the
// item table (exclusively in a direct call, shared in a pass).
void RK512_CALL ReadItems(short channel, int, const unsigned char *, int, void *user)
{
    auto &r = *static_cast<ItemReader *>(user);
    const bool ok = RK512_ItemsCount(channel) == 2 && RK512_GetValue(channel, 1) == 0x1234 &&
                    RK512_GetState(channel, 1) >= 0 && RK512_GetBit(channel, 1, 2);
    if (!ok)
        r.sane = false;
    ++r.calls;
}

} // namespace

TEST_F(LineTrace, TheTraceMayReadItemsOfItsOwnChannel)
{
    RK512_CloseComm(ch);
    RK512_AddItem(ch, 0, 0, 10, 0, 1);
    RK512_AddItem(ch, 0, 0, 10, 1, 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->setWord(Area::DB, 10, 1, 0x1234);
    ASSERT_TRUE(RK512_DirectRead(ch, 0, 1));
    ItemReader r;
    ASSERT_TRUE(RK512_SetTraceProc(ch, ReadItems, &r));
    auto calls = std::async(std::launch::async, [] {
        int v = 0;
        const bool direct = RK512_DirectReadData(ch, 0, 10, 1, &v) == 0; // item table held exclusively
        const bool pass = RK512_DirectRead(ch, 0, 1);                     // held shared, per group
        return direct && pass;
    });
    if (calls.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the trace function blocked the exchange";
        std::abort(); // the I/O thread is stuck for good
    }
    EXPECT_TRUE(calls.get());
    ASSERT_TRUE(RK512_SetTraceProc(ch, nullptr, nullptr));
    EXPECT_GT(r.calls.load(), 0);
    EXPECT_TRUE(r.sane.load());
}
