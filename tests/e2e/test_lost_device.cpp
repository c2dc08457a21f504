// A device that goes away and comes back, as an unplugged USB adapter does: the channel's
// device is a symlink (as under /dev/serial/by-id) to the simulator's pseudo-terminal; the
// simulator hangs up and the link disappears, then a new simulator comes up on another
// pseudo-terminal with the link pointing at it.
#include "../support/pty_pair.h"
#include "s5sim/simulator.h"
#include "sondrik.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using s5sim::Area;

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
bool Eventually(F &&done, int timeoutMs = 15000)
{
    const auto t0 = Clock::now();
    while (!done()) {
        if (Clock::now() - t0 > std::chrono::milliseconds(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr short ch = 1;
constexpr int kTimeReset = 300;

class LostDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/sondrik-by-id-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        link = dir + "/usb-Sim_S5_0001-if00-port0";
        Plug(111);
        ASSERT_TRUE(RK512_SetCommDevice(ch, link.c_str()));
        ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
        ASSERT_TRUE(RK512_SetParam(ch, 100, 10, kTimeReset, 2, true, false));
    }

    void TearDown() override
    {
        RK512_StopPolling(ch);
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_SetCommDevice(ch, nullptr);
        RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
        sim.reset();
        unlink(link.c_str());
        rmdir(dir.c_str());
    }

    // A simulator on a new pseudo-terminal, DB1.DW0 = `value`, the link pointing at it.
    void Plug(uint16_t value)
    {
        sim = std::make_unique<s5sim::Simulator>(s5sim::Options{true, 0, 200, false});
        const std::string path = sim->openPty();
        ASSERT_FALSE(path.empty());
        sim->setWord(Area::DB, 1, 0, value);
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    }

    // The link disappears and the line hangs up.
    void Unplug()
    {
        ASSERT_EQ(unlink(link.c_str()), 0);
        sim.reset();
    }

    std::string dir, link;
    std::unique_ptr<s5sim::Simulator> sim;
};

} // namespace

TEST_F(LostDevice, PollingGoesOffLineQuietlyAndComesBackWithTheDevice)
{
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0); // cyclic read of DB1.DW0
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 1, 1), 1); // written on request: DB1.DW1
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(Eventually([] { return RK512_IsOnLine(ch) && RK512_GetValue(ch, 0) == 111; }));
    const int fds = testsupport::OpenFdCount();

    Unplug();
    // Off line; a polled channel keeps the failure in LastErrorCode (ErrorCode holds the
    // pass's own code): a failed read telegram, with the link step in it.
    ASSERT_TRUE(Eventually([] { return !RK512_IsOnLine(ch) && RK512_LastErrorCode(ch) > 2000; }));
    EXPECT_TRUE(RK512_IsStarted(ch));
    RK512_SetValue(ch, 1, 4242); // requested while the device is gone

    // Gone for a while: the polling thread waits instead of spinning.
    const double cpu0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ProcessCpuSeconds() - cpu0;
    EXPECT_LT(cpu, 0.5) << "CPU seconds used in 2 s while the device was gone";
    EXPECT_FALSE(RK512_IsOnLine(ch));
    EXPECT_GT(RK512_LastErrorCode(ch), 2000);

    Plug(222);
    ASSERT_TRUE(Eventually([] { return RK512_IsOnLine(ch) && RK512_GetValue(ch, 0) == 222; }))
        << "last error code " << RK512_LastErrorCode(ch);
    EXPECT_TRUE(Eventually([&] { return sim->word(Area::DB, 1, 1) == 4242; }));
    EXPECT_TRUE(Eventually([] { return RK512_GetState(ch, 1) != 3; })); // no longer write-requested
    EXPECT_EQ(RK512_ErrorCode(ch), 0);
    EXPECT_TRUE(RK512_IsOpen(ch));
    // The new line replaces the old one: no descriptor of the lost device is left.
    EXPECT_EQ(testsupport::OpenFdCount(), fds);

    // The client's stop and close still work as usual on the recovered channel.
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_FALSE(RK512_IsOpen(ch));
}

TEST_F(LostDevice, StopAndCloseWhileTheDeviceIsGoneEndPromptly)
{
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(Eventually([] { return RK512_IsOnLine(ch); }));
    const int fds = testsupport::OpenFdCount();
    Unplug();
    ASSERT_TRUE(Eventually([] { return !RK512_IsOnLine(ch); }));
    const auto t0 = Clock::now();
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_TRUE(RK512_CloseComm(ch)); // the client's port, even though the reset lost it
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(RK512_IsOpen(ch));
    // A port the client closed stays closed when the device comes back.
    Plug(333);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kTimeReset));
    EXPECT_FALSE(RK512_IsOpen(ch));
    EXPECT_LE(testsupport::OpenFdCount(), fds);
}

TEST_F(LostDevice, DirectCallWhileTheDeviceIsGoneGivesACodeAndNoHang)
{
    ASSERT_TRUE(RK512_OpenComm(ch));
    int value = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 0);
    EXPECT_EQ(value, 111);
    const int fds = testsupport::OpenFdCount();

    Unplug();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto t0 = Clock::now();
        const int code = RK512_DirectReadData(ch, 0, 1, 0, &value);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        // The first call runs into the hang-up; its link reset cannot reopen the device,
        // so later calls find the port closed.
        if (i == 0) {
            EXPECT_GT(code, 12000) << code;
        } else {
            EXPECT_EQ(code, 10001);
            EXPECT_EQ(RK512_DirectWriteData(ch, 0, 1, 1, 5), 20001);
        }
    }

    // Back: the client opens the port again and the direct calls work.
    Plug(222);
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 0);
    EXPECT_EQ(value, 222);
    EXPECT_EQ(testsupport::OpenFdCount(), fds);
}
