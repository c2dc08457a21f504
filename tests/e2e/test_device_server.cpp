// A channel through a serial device server: ser2net from Debian (RFC 2217 and raw TCP
// accepters) in front of the simulator's pseudo-terminal, and the simulator's own TCP
// listener. Same items, same codes as on the serial line; the server going away and coming
// back behaves as a device that was unplugged and plugged in again.
#include "../support/pty_pair.h"
#include "../support/ser2net.h"
#include "s5sim/simulator.h"
#include "s5sim/tcp_listener.h"
#include "sondrik.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using s5sim::Area;

namespace {

using Clock = std::chrono::steady_clock;
constexpr short ch = 2;
constexpr int kTimeReset = 300;

template <typename F>
bool Eventually(F &&done, int timeoutMs = 15000)
{
    const auto t0 = Clock::now();
    while (!done()) {
        if (Clock::now() - t0 > std::chrono::milliseconds(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

using testsupport::FreeLoopbackPort;
using testsupport::HaveSer2net;

// ser2net with an RFC 2217 and a raw accepter on the simulator's line.
std::unique_ptr<testsupport::Ser2net> MakeSer2net(const std::string &pty)
{
    const std::string kick = "    kickolduser: true\n";
    return std::make_unique<testsupport::Ser2net>(pty, "9600e81",
                                                  std::vector<testsupport::Ser2net::Accepter>{{true, kick}, {false, kick}});
}

enum class Server { Ser2netRfc2217, Ser2netRaw, SimulatorListener };

std::string Name(const ::testing::TestParamInfo<Server> &i)
{
    switch (i.param) {
    case Server::Ser2netRfc2217:
        return "Ser2netRfc2217";
    case Server::Ser2netRaw:
        return "Ser2netRaw";
    default:
        return "SimulatorListener";
    }
}

class DeviceServer : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override
    {
        if (GetParam() != Server::SimulatorListener && !HaveSer2net())
            GTEST_SKIP() << "ser2net is not installed";
        sim = std::make_unique<s5sim::Simulator>(s5sim::Options{true, 0, 200});
        pty = sim->openPty();
        ASSERT_FALSE(pty.empty());
        ASSERT_TRUE(StartServer());
        ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
        ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
        ASSERT_TRUE(RK512_SetParam(ch, 300, 10, kTimeReset, 2, true, false));
    }

    void TearDown() override
    {
        RK512_StopPolling(ch);
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_SetCommDevice(ch, nullptr);
        RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
        StopServer();
        ser2net.reset();
        sim.reset();
    }

    bool StartServer()
    {
        if (GetParam() == Server::SimulatorListener) {
            if (!listener.start("127.0.0.1", listenPort, pty))
                return false;
            listenPort = listener.port();
            device = "tcp://127.0.0.1:" + std::to_string(listenPort);
            return true;
        }
        if (!ser2net)
            ser2net = MakeSer2net(pty);
        device = ser2net->Url(GetParam() == Server::Ser2netRfc2217 ? 0 : 1);
        return ser2net->Start();
    }

    void StopServer()
    {
        listener.stop();
        if (ser2net)
            ser2net->Stop();
    }

    std::unique_ptr<s5sim::Simulator> sim;
    std::string pty, device;
    std::unique_ptr<testsupport::Ser2net> ser2net;
    s5sim::TcpListener listener;
    uint16_t listenPort = 0;
};

} // namespace

TEST_P(DeviceServer, ReadsAndWritesAreByteExactWithFFAndDleInTheData)
{
    const uint16_t words[] = {0xFFFF, 0x10FF, 0x1010, 0xFF10, 0x0310, 0x1002, 0x00FF, 0xFF00};
    for (int i = 0; i < 8; ++i)
        sim->setWord(Area::DB, 1, i, words[i]);
    ASSERT_TRUE(RK512_OpenComm(ch));
    int got[8] = {};
    ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 1, 0, 8, got, sizeof got), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(got[i], words[i]) << "DW" << i;

    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(RK512_DirectWriteData(ch, 0, 2, static_cast<short>(i), words[7 - i]), 0) << "DW" << i;
        EXPECT_EQ(sim->word(Area::DB, 2, i), words[7 - i]) << "DW" << i;
    }
    EXPECT_EQ(RK512_ErrorCode(ch), 0);
}

TEST_P(DeviceServer, TheServerGoingAwayMidTelegramAndComingBack)
{
    sim->setWord(Area::DB, 1, 0, 111);
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0); // cyclic read of DB1.DW0
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(Eventually([] { return RK512_IsOnLine(ch) && RK512_GetValue(ch, 0) == 111; }));
    const int fds = testsupport::OpenFdCount();

    // The next reaction is held back; the server goes while the job waits for it.
    sim->injectFault(s5sim::Fault{s5sim::FaultKind::Delay, 0, {}, 250, 0});
    ASSERT_TRUE(Eventually([&] { return sim->pendingFaults() == 0; }));
    StopServer();
    ASSERT_TRUE(Eventually([] { return !RK512_IsOnLine(ch) && RK512_LastErrorCode(ch) > 2000; }))
        << "last error code " << RK512_LastErrorCode(ch);
    EXPECT_TRUE(RK512_IsStarted(ch));

    // Away for a while: the polling thread waits instead of spinning.
    const double cpu0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(ProcessCpuSeconds() - cpu0, 0.5) << "CPU seconds used in 2 s while the server was away";
    EXPECT_FALSE(RK512_IsOnLine(ch));

    sim->setWord(Area::DB, 1, 0, 222);
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(Eventually([] { return RK512_IsOnLine(ch) && RK512_GetValue(ch, 0) == 222; }))
        << "last error code " << RK512_LastErrorCode(ch);
    EXPECT_TRUE(RK512_IsOpen(ch));
    EXPECT_EQ(testsupport::OpenFdCount(), fds); // the old connection is gone

    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_FALSE(RK512_IsOpen(ch));
}

INSTANTIATE_TEST_SUITE_P(, DeviceServer,
                         ::testing::Values(Server::Ser2netRfc2217, Server::Ser2netRaw, Server::SimulatorListener), Name);

class DeviceServerRfc2217 : public DeviceServer {};

// The channel's line settings reach the serial device behind the server. A pseudo-terminal
// has no framing of its own (it keeps 8 data bits and drops the parity enable), but its
// speed, odd/even choice and stop bits are read back as the server set them.
TEST_P(DeviceServerRfc2217, LineSettingsArriveAtTheDevice)
{
    struct Case {
        uint32_t baud;
        uint8_t parity, stopBits;
        speed_t speed;
        bool odd, twoStop;
    };
    const Case cases[] = {{19200, 1, 0, B19200, true, false}, {4800, 2, 2, B4800, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        RK512_CloseComm(ch);
        ASSERT_TRUE(RK512_SetComm(ch, 1, static_cast<int>(c.baud), c.parity, 8, c.stopBits, 0));
        ASSERT_TRUE(RK512_OpenComm(ch));
        const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        int value = 0;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(, DeviceServerRfc2217, ::testing::Values(Server::Ser2netRfc2217), Name);

// Through the C interface: what cannot be reached fails OpenComm at once and leaves the
// channel closed; a server that takes the connection and never answers gives the job a
// time-out code, no hang.
TEST(DeviceServerFailures, UnreachableAndSilentServers)
{
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(ch, 300, 10, kTimeReset, 2, true, false));
    for (const std::string &device : {refused, std::string("tcp://127.0.0.1:65536"), std::string("tcp//127.0.0.1:1"),
                                      std::string("rfc2217://[::1:5"), std::string("tcp://300.1.1.1:1")}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
        const auto t0 = Clock::now();
        EXPECT_FALSE(RK512_OpenComm(ch));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        EXPECT_FALSE(RK512_IsOpen(ch));
        int value = 0;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 10001); // the port is closed
    }

    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string device = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
    ASSERT_TRUE(RK512_OpenComm(ch));
    const auto t0 = Clock::now();
    int value = 0;
    const int code = RK512_DirectReadData(ch, 0, 1, 0, &value);
    EXPECT_GT(code, 10000) << code;
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    RK512_CloseComm(ch);
    RK512_SetCommDevice(ch, nullptr);
    ::close(silent);
}
