// Stopping polling and closing the port while exchanges run, and several client threads on
// one channel: what the library reports, what it still sends, and whether the port the
// client closed stays closed.
#include "../support/sim_channel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using s5sim::Area;
using s5sim::Fault;
using s5sim::FaultKind;
using testsupport::SimChannel;

namespace {

using Clock = std::chrono::steady_clock;

Fault F(FaultKind kind)
{
    return Fault{kind, 0, {}, 0, 0};
}

long long MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

size_t Writes(const s5sim::Simulator &sim)
{
    size_t n = 0;
    for (const auto &j : sim.jobs())
        n += j.command == 'A';
    return n;
}

// Waits (bounded) until `done` holds, looking every millisecond.
template <typename F>
bool Eventually(F &&done, int timeoutMs = 10000)
{
    const auto t0 = Clock::now();
    while (!done()) {
        if (MsSince(t0) > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A stop or close ends its exchange at once: far below the time-outs and resets below.
constexpr int kLongTimeOut = 5000;
constexpr int kLongReset = 5000;
constexpr long long kPromptMs = 2500;

} // namespace

class StopClose : public SimChannel {
protected:
    // A fresh simulator each time: an exchange broken off half-way leaves the partner in
    // the middle of its procedure until its own time-outs run out.
    void Setup(short attempts, int timeReset = kLongReset, int timeOut = kLongTimeOut)
    {
        Reopen(true);
        RK512_CloseComm(ch);
        ASSERT_TRUE(RK512_SetParam(ch, timeOut, 0, timeReset, attempts, true, false));
    }
};

TEST_F(StopClose, StopPollingBreaksOffTheExchangeAndSendsNoPendingWrite)
{
    for (short attempts : {0, 1, 2}) {
        SCOPED_TRACE(attempts);
        Setup(attempts);
        RK512_ClearItems(ch);
        RK512_AddItem(ch, 0, 0, 10, 0, 2); // cyclic read
        RK512_AddItem(ch, 0, 0, 10, 5, 1); // on request, to be written
        ASSERT_TRUE(RK512_OpenComm(ch));
        RK512_SetValue(ch, 1, 77);
        for (int i = 0; i < 4; ++i)
            sim->injectFault(F(FaultKind::SilentReaction));
        ASSERT_TRUE(RK512_StartPolling(ch));
        ASSERT_TRUE(sim->waitForJobs(1, 5000)); // the read is under way, its reaction never comes
        const auto t0 = Clock::now();
        EXPECT_TRUE(RK512_StopPolling(ch));
        EXPECT_LT(MsSince(t0), kPromptMs);
        EXPECT_EQ(RK512_ErrorCount(ch), 0);
        EXPECT_EQ(RK512_LastErrorCode(ch), 0);
        EXPECT_EQ(RK512_GetErrorValue(ch, 0), 0);
        EXPECT_EQ(sim->nakCount(), 0u); // no DLE NAK, no link reset
        EXPECT_TRUE(RK512_IsOpen(ch));
        EXPECT_EQ(Writes(*sim), 0u);
        EXPECT_EQ(RK512_GetState(ch, 1), 3); // still requested: it goes out after a restart
        sim->clearFaults();
        RK512_CloseComm(ch);
        ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 50, 2, true, false));
        ASSERT_TRUE(RK512_OpenComm(ch));
        ASSERT_TRUE(RK512_StartPolling(ch));
        EXPECT_TRUE(RK512_WaitPageWrite(ch, 10000));
        EXPECT_EQ(sim->word(Area::DB, 10, 5), 77);
        RK512_StopPolling(ch);
    }
}

TEST_F(StopClose, CloseDuringAMultiGroupDirectReadLeavesThePortClosed)
{
    Setup(2, 200);
    RK512_AddItem(ch, 0, 0, 10, 0, 1);
    RK512_AddItem(ch, 0, 0, 10, 10, 1); // three groups: three telegrams
    RK512_AddItem(ch, 0, 0, 10, 20, 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (int i = 0; i < 8; ++i)
        sim->injectFault(F(FaultKind::SilentReaction));
    auto read = std::async(std::launch::async, [] { return RK512_DirectRead(ch, 0, 2); });
    ASSERT_TRUE(sim->waitForJobs(1, 5000));
    const auto t0 = Clock::now();
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_LT(MsSince(t0), kPromptMs);
    EXPECT_FALSE(read.get());
    EXPECT_FALSE(RK512_IsOpen(ch));
    // No later group and no link reset reopens it: the line stays quiet.
    sim->clearRaw();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(RK512_IsOpen(ch));
    EXPECT_TRUE(sim->rawReceived().empty());
    EXPECT_EQ(sim->jobs().size(), 1u);
    EXPECT_EQ(RK512_GetErrorValue(ch, 0), 0);
    EXPECT_EQ(RK512_GetState(ch, 0), 2);
}

TEST_F(StopClose, CloseDuringADirectReadDataReportsAClosedPort)
{
    Setup(2);
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->injectFault(F(FaultKind::SilentReaction));
    auto read = std::async(std::launch::async, [] {
        int v = -7;
        return RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    ASSERT_TRUE(sim->waitForJobs(1, 5000));
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_EQ(read.get(), 10001);
    EXPECT_EQ(RK512_LastErrorCode(ch), 0);
    EXPECT_FALSE(RK512_IsOpen(ch));
}

TEST_F(StopClose, CloseDuringALinkResetKeepsThePortClosed)
{
    Setup(1, kLongReset, 300);
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->injectFault(F(FaultKind::SilentStx));
    auto read = std::async(std::launch::async, [] {
        int v = -7;
        return RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    // The attempt times out, then the reset closes the port for TimeReset.
    ASSERT_TRUE(Eventually([] { return !RK512_IsOpen(ch); }));
    const auto t0 = Clock::now();
    EXPECT_TRUE(RK512_CloseComm(ch)); // the client's port, though the reset had it closed
    EXPECT_LT(MsSince(t0), kPromptMs);
    EXPECT_EQ(read.get(), 12061); // that failure happened and is reported
    EXPECT_FALSE(RK512_IsOpen(ch));
    EXPECT_FALSE(RK512_CloseComm(ch));
}

TEST_F(StopClose, SettingsAreRefusedWhileALinkResetHoldsThePort)
{
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 100, 0, 1500, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->injectFault(F(FaultKind::SilentStx));
    auto read = std::async(std::launch::async, [] {
        int v = -7;
        return RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    ASSERT_TRUE(Eventually([] { return !RK512_IsOpen(ch); }));
    RK512CommParam param{};
    param.TimeOut = 1000;
    CommSetting setting{};
    setting.CommPort = 2;
    setting.BaudRate = 19200;
    setting.DataBits = 8;
    EXPECT_FALSE(RK512_SetParam(ch, 1000, 10, 50, 2, true, false));
    EXPECT_FALSE(RK512_SetCommParam(ch, param));
    EXPECT_FALSE(RK512_SetComm(ch, 2, 19200, 0, 8, 0, 0));
    EXPECT_FALSE(RK512_SetCommSetting(ch, setting));
    EXPECT_FALSE(RK512_SetCommDevice(ch, "/dev/null"));
    EXPECT_FALSE(RK512_Load(ch, "/nonexistent/dir/none.cfg"));
    EXPECT_EQ(read.get(), 12061);
    EXPECT_TRUE(RK512_IsOpen(ch)); // reopened on the same device with the same settings
    CommSetting now{};
    ASSERT_TRUE(RK512_GetCommSetting(ch, &now));
    EXPECT_EQ(now.BaudRate, 9600u);
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
}

TEST_F(StopClose, StartPollingCannotSlipIntoAClose)
{
    RK512_CloseComm(ch);
    RK512_AddItem(ch, 0, 0, 10, 0, 2);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(RK512_OpenComm(ch));
        std::atomic<bool> done{false};
        std::thread starter([&] {
            for (int i = 0; i < 100000 && !done; ++i)
                RK512_StartPolling(ch);
        });
        ASSERT_TRUE(RK512_StartPolling(ch) || RK512_IsStarted(ch));
        EXPECT_TRUE(RK512_CloseComm(ch));
        EXPECT_FALSE(RK512_IsStarted(ch));
        done = true;
        starter.join();
        EXPECT_FALSE(RK512_IsStarted(ch));
        EXPECT_FALSE(RK512_IsOpen(ch));
    }
}

TEST_F(StopClose, TwoClientsNeverSendOneWriteTwice)
{
    RK512_CloseComm(ch);
    for (short i = 0; i < 4; ++i)
        RK512_AddItem(ch, 0, 0, 10, i, 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (int round = 0; round < 20; ++round) {
        for (short i = 0; i < 4; ++i)
            RK512_SetValue(ch, i, round * 10 + i);
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto write = [&] {
            start.wait();
            return RK512_DirectWrite(ch, 0, 3);
        };
        auto a = std::async(std::launch::async, write);
        auto b = std::async(std::launch::async, write);
        auto r = std::async(std::launch::async, [&] {
            start.wait();
            return RK512_DirectRead(ch, 0, 3);
        });
        go.set_value();
        EXPECT_TRUE(a.get());
        EXPECT_TRUE(b.get());
        EXPECT_TRUE(r.get());
        EXPECT_EQ(Writes(*sim), static_cast<size_t>(round + 1)) << "one SEND a round";
        EXPECT_EQ(sim->word(Area::DB, 10, 3), round * 10 + 3);
    }
}
