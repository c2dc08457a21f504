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
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A channel that only serves the PLC's jobs (no polling): when the server restarts, the
// listener notices the end of the connection, closes the port and reopens it every TimeReset
// until the server is back; then the PLC's SEND is answered again.
TEST_P(DeviceServer, AServingOnlyChannelReconnectsAfterTheServerRestarts)
{
    StopServer();
    ser2net.reset();
    s5sim::Options o{true, 0, 200};
    o.push = {s5sim::PeriodicJob{20, 0, 2, 100}};
    sim = std::make_unique<s5sim::Simulator>(o);
    sim->setWord(Area::DB, 20, 0, 0x1234);
    pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
    ASSERT_TRUE(RK512_DefineServedBlock(ch, 20, 4, RK512_SERVE_READ | RK512_SERVE_WRITE));
    ASSERT_TRUE(RK512_OpenComm(ch));
    const auto answered = [this] {
        int n = 0;
        for (const s5sim::OwnJob &j : sim->ownJobs())
            n += j.completed && j.errorNumber == 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(Eventually([&] { return answered() >= 2; })) << "the PLC's SEND is served";

    StopServer();
    ASSERT_TRUE(Eventually([] { return !RK512_IsOpen(ch); })) << "the listener notices the lost connection";
    const int before = answered();
    ASSERT_TRUE(StartServer());
    EXPECT_TRUE(Eventually([&] { return answered() >= before + 2; })) << "served again after the restart";
    EXPECT_TRUE(RK512_IsOpen(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    RK512_DefineServedBlock(ch, 20, 0, 0);
}

// OFF LINE never shows before the code that says why: a client that reacts to it reads a
// reason at once.
TEST_P(DeviceServer, TheReasonIsThereBeforeOffLineShows)
{
    ASSERT_TRUE(RK512_SetParam(ch, 300, 10, 1000, 2, true, false));
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(Eventually([] { return RK512_IsOnLine(ch) != 0; }));
    StopServer();
    int code = -1;
    ASSERT_TRUE(Eventually(
        [&] {
            if (RK512_IsOnLine(ch))
                return false;
            code = RK512_LastErrorCode(ch);
            return true;
        },
        15000));
    EXPECT_GT(code, 2000) << "OFF LINE with no reason";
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

namespace {

// A listening socket on a free loopback port; with `full`, its backlog is filled so that a
// further connect stays pending.
struct RawListener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;
    explicit RawListener(bool full = false, uint16_t at = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(at);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, full ? 0 : 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        for (int i = 0; full && i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
        }
    }
    ~RawListener()
    {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
    std::string Url(const char *scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
};

} // namespace

// A close ends an open that waits on the network (a connect the server never completes, an
// RFC 2217 server that never answers), and a stop during the link reset's pause ends the
// reopen's wait too: each returns within half a second.
TEST(DeviceServerFailures, CloseAndStopEndNetworkWaitsAtOnce)
{
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    RawListener silent;
    RawListener full(true);
    for (const std::string &device : {silent.Url("rfc2217"), full.Url("tcp")}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
        std::atomic<bool> done{false};
        std::thread opener([&] {
            RK512_OpenComm(ch);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the open waits now
        const auto t0 = Clock::now();
        RK512_CloseComm(ch);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "the close";
        EXPECT_TRUE(Eventually([&] { return done.load(); }, 500)) << "the open";
        opener.join();
        EXPECT_FALSE(RK512_IsOpen(ch));
    }

    // A stop during the link reset's pause: the reopen's connect would stay pending.
    ASSERT_TRUE(RK512_SetParam(ch, 100, 10, 2000, 1, true, false));
    auto first = std::make_unique<RawListener>();
    const uint16_t port = first->port;
    ASSERT_TRUE(RK512_SetCommDevice(ch, first->Url("tcp").c_str()));
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    pollfd p{first->fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const int peer = ::accept4(first->fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    first.reset();
    RawListener pending(true, port); // the same address, now never completing a connect
    ASSERT_EQ(pending.port, port);
    ASSERT_TRUE(RK512_StartPolling(ch));
    // The job gets no answer; the link reset closes the connection and pauses.
    uint8_t buf[64];
    ssize_t n = 1;
    while (n > 0) {
        pollfd q{peer, POLLIN, 0};
        ASSERT_EQ(::poll(&q, 1, 5000), 1);
        n = ::recv(peer, buf, sizeof buf, 0);
    }
    const auto t0 = Clock::now();
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "the stop";
    ::close(peer);
    EXPECT_TRUE(RK512_CloseComm(ch)) << "the client's port, though the reset left it closed";
    RK512_ClearItems(ch);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
    RK512_SetCommDevice(ch, nullptr);
}

// A job whose connection is gone ends with the time-out code of its step (no DLE to our STX),
// as on a serial device that hung up, not with a failed send.
TEST(DeviceServerFailures, AJobOnALostConnectionRunsIntoTheTimeOut)
{
    auto sim = std::make_unique<s5sim::Simulator>(s5sim::Options{true, 0, 200});
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    s5sim::TcpListener listener;
    ASSERT_TRUE(listener.start("127.0.0.1", 0, pty));
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(ch, 200, 10, 100, 1, true, false));
    ASSERT_TRUE(RK512_SetCommDevice(ch, ("tcp://127.0.0.1:" + std::to_string(listener.port())).c_str()));
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_EQ(RK512_DirectWriteData(ch, 0, 1, 0, 7), 0);
    listener.stop();
    EXPECT_EQ(RK512_DirectWriteData(ch, 0, 1, 0, 8), 23161); // 20000 + 3000 + no DLE to our STX
    RK512_CloseComm(ch);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
    RK512_SetCommDevice(ch, nullptr);
}

// s5sim --listen serves one client at a time as a device server in exclusive mode does: a
// second one is turned away at once, and nothing it sent ever reaches the line, so the next
// real client's first job goes through.
TEST(SimulatorListener, TurnsASecondClientAwayAndDropsWhatItSent)
{
    auto sim = std::make_unique<s5sim::Simulator>(s5sim::Options{true, 0, 200});
    sim->setWord(Area::DB, 1, 0, 4321);
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    s5sim::TcpListener listener;
    ASSERT_TRUE(listener.start("127.0.0.1", 0, pty));
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(ch, 300, 10, kTimeReset, 1, true, false));
    ASSERT_TRUE(RK512_SetCommDevice(ch, ("tcp://127.0.0.1:" + std::to_string(listener.port())).c_str()));
    ASSERT_TRUE(RK512_OpenComm(ch));
    int value = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 0);

    const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const uint8_t stale[] = {0x02, 0x00, 0x00, 0x41, 0x44, 0x01};
    (void)::send(second, stale, sizeof stale, MSG_NOSIGNAL);
    pollfd p{second, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the second client is turned away";
    uint8_t buf[16];
    EXPECT_LE(::recv(second, buf, sizeof buf, 0), 0);
    ::close(second);

    value = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 0);
    EXPECT_EQ(value, 4321);
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_TRUE(RK512_OpenComm(ch));
    value = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), 0) << "the next client's first job";
    EXPECT_EQ(value, 4321);
    RK512_CloseComm(ch);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
    RK512_SetCommDevice(ch, nullptr);
}
