// The Win32 port backend against the simulator behind a COM port (under wine: a pty).
#include "port/comm_port.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace sondrik;

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t DLE = 0x10;

Bytes B(std::initializer_list<uint8_t> l)
{
    return Bytes(l.begin(), l.end());
}

class SimulatorPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        com = wintest::SimulatorPort();
        if (com == 0)
            GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
        ASSERT_TRUE(port.SetComm(static_cast<uint32_t>(com), 9600, 2, 8, 0, 0));
        ASSERT_TRUE(port.SetBuffers(kEvRxChar, 1000, 2048, 1024));
    }
    int com = 0;
    TCommPort port;
};

} // namespace

TEST(CommPortWin32, OpenFailuresNameTheirStep)
{
    TCommPort port;
    ASSERT_TRUE(port.SetComm(256, 9600, 0, 8, 0, 0));
    EXPECT_EQ(port.DevicePath(), "\\\\.\\COM256");
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastErrorText(), "INVALID_HANDLE_VALUE");
    EXPECT_NE(port.LastError(), 0u);
    EXPECT_FALSE(port.IsOpen());

    // A disk file is no character device.
    wintest::TempDir dir;
    const std::wstring file = dir.path() + L"\\not-a-port";
    ASSERT_TRUE(wintest::WriteFileText(file, "x"));
    ASSERT_TRUE(port.SetDevice(wintest::TempDir::Ansi(file)));
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastErrorText(), "NOT IS FILE_TYPE_CHAR");
    EXPECT_FALSE(port.IsOpen());
    // The file was closed again: it can be deleted.
    EXPECT_TRUE(DeleteFileW(file.c_str()));
}

TEST(CommPortWin32, OperationsOnAClosedPort)
{
    TCommPort port;
    Bytes out = B({1});
    EXPECT_FALSE(port.Read(out, 0));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(port.LastError(), 0u);
    EXPECT_EQ(port.LastErrorText(), "");
    EXPECT_FALSE(port.Write(B({1})));
    EXPECT_EQ(port.InQueue(), 0u);
    uint32_t ev = 5;
    ComStat st;
    st.InQueue = 3;
    EXPECT_FALSE(port.WaitEvents(ev, 10, st));
    EXPECT_EQ(ev, 0u);
    EXPECT_EQ(st.InQueue, 0u);
    EXPECT_FALSE(port.Pause(10));
    EXPECT_FALSE(port.Close());
}

TEST_F(SimulatorPort, OpensTheDeviceOfItsPortNumberOnlyOnce)
{
    EXPECT_EQ(port.DevicePath(), wintest::ComDevice(com));
    ASSERT_TRUE(port.Open()) << port.LastErrorText() << " " << port.LastError();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_FALSE(port.SetComm(static_cast<uint32_t>(com), 19200, 0, 8, 0, 0)); // refused while open
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastError(), 0u);
    EXPECT_EQ(port.LastErrorText(), "");
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.Close());
    // Even parity again on the reopened device (the driver is asked for the same state twice).
    ASSERT_TRUE(port.Open()) << port.LastErrorText() << " " << port.LastError();
    EXPECT_TRUE(port.Close());
}

TEST_F(SimulatorPort, NoSecondOpenOfTheSameDevice)
{
    if (wintest::UnderWine())
        GTEST_SKIP() << "wine does not refuse a second open of a COM port";
    ASSERT_TRUE(port.Open());
    TCommPort second;
    ASSERT_TRUE(second.SetComm(static_cast<uint32_t>(com), 9600, 2, 8, 0, 0));
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.LastErrorText(), "INVALID_HANDLE_VALUE");
    EXPECT_EQ(second.LastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
}

TEST_F(SimulatorPort, HandshakeWithThePartner)
{
    ASSERT_TRUE(port.Open()) << port.LastErrorText();
    Bytes out = B({9});
    EXPECT_TRUE(port.Read(out, 0)); // nothing queued: at once, empty
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(port.InQueue(), 0u);

    uint32_t ev = 7;
    ComStat st;
    EXPECT_FALSE(port.WaitEvents(ev, 100, st));
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
    EXPECT_EQ(ev, 0u);

    // STX asks for the line; the partner answers DLE.
    ASSERT_TRUE(port.Write(B({STX}))) << port.LastErrorText();
    ASSERT_TRUE(port.WaitEvents(ev, 10000, st)) << port.LastErrorText() << " " << port.LastError();
    EXPECT_TRUE(ev & kEvRxChar);
    EXPECT_GE(st.InQueue, 1u);
    ASSERT_TRUE(port.Read(out, 0)) << port.LastErrorText();
    EXPECT_EQ(out, B({DLE}));
    EXPECT_EQ(port.LastErrorText(), "");
}

TEST_F(SimulatorPort, WriteUpToTheBufferSize)
{
    ASSERT_TRUE(port.Open()) << port.LastErrorText();
    EXPECT_TRUE(port.Write(Bytes()));
    EXPECT_FALSE(port.Write(Bytes(1025, 0x5A)));
    EXPECT_EQ(port.LastError(), 1u);
    EXPECT_EQ(port.LastErrorText(), "Error in WriteBufferSize");
    EXPECT_TRUE(port.Write(Bytes(1024, 0x5A))) << port.LastErrorText();
}

// The closing thread cannot know when the waiter is inside its wait: either the wait was
// under way and ends with the close text, or it had not begun and finds the port closed.
TEST_F(SimulatorPort, CloseFromAnotherThreadEndsWaitAndPause)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(port.Open()) << port.LastErrorText();
        std::promise<void> starting;
        bool result = true;
        std::string text;
        std::thread waiter([&] {
            uint32_t ev = 0;
            ComStat st;
            starting.set_value();
            result = round == 2 ? port.Pause(60000) : port.WaitEvents(ev, 60000, st);
            text = port.LastErrorText();
        });
        starting.get_future().wait();
        EXPECT_TRUE(port.Close());
        waiter.join();
        EXPECT_FALSE(result);
        if (round < 2 && !text.empty()) {
            EXPECT_EQ(text, "Close Comm WaitEvents()");
        }
    }
    // Reopened, the port waits normally again.
    ASSERT_TRUE(port.Open());
    uint32_t ev = 0;
    ComStat st;
    EXPECT_FALSE(port.WaitEvents(ev, 50, st));
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
    EXPECT_TRUE(port.Pause(20)); // ran out
}

// A stop interrupts the port from another thread while a link reset closes and reopens it.
// The interrupt must only ever signal the port's own close event: never a handle of the
// process that took a closed event's number (here the events made after each close), and
// never fail on a handle that has gone.
TEST_F(SimulatorPort, InterruptsRacingCloseAndOpenSignalNothingElse)
{
    std::atomic<bool> stop{false};
    std::thread interrupter([&] {
        while (!stop.load())
            port.Interrupt();
    });
    std::vector<HANDLE> others;
    for (int round = 0; round < 150; ++round) {
        ASSERT_TRUE(port.Open()) << port.LastErrorText();
        ASSERT_TRUE(port.Close());
        // Likely to get the number of a handle the close has just closed, if it closed one.
        const HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(other, nullptr);
        others.push_back(other);
    }
    stop = true;
    interrupter.join();
    int signalled = 0;
    for (HANDLE h : others) {
        signalled += WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        CloseHandle(h);
    }
    EXPECT_EQ(signalled, 0);
    // The interrupts and the close left the port usable: a wait ends by its time-out again.
    ASSERT_TRUE(port.Open());
    port.ClearInterrupt();
    uint32_t ev = 0;
    ComStat st;
    EXPECT_FALSE(port.WaitEvents(ev, 50, st));
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
}
