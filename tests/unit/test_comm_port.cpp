// TCommPort on a real pseudo-terminal pair.
#include "port/comm_port.h"
#include "port/drain_wait.h"
#include "port/posix_line_settings.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

using namespace sondrik;
using testsupport::PtyPair;

namespace {

Bytes B(std::initializer_list<uint8_t> l)
{
    return Bytes(l.begin(), l.end());
}

} // namespace

TEST(CommPortSettings, ValidationStoresWhatPassedSoFar)
{
    struct Case {
        uint32_t port, baud;
        uint8_t parity, data, stop;
        int32_t flow;
        bool ok;
        // What the port holds afterwards, starting from 2/19200/1/7/1/2.
        uint32_t port2, baud2;
        uint8_t parity2, data2, stop2;
        int32_t flow2;
    };
    const Case cases[] = {
        {1, 9600, 2, 8, 0, 0, true, 1, 9600, 2, 8, 0, 0},
        {256, 921600, 4, 4, 2, 1, true, 256, 921600, 4, 4, 2, 1},
        {3, 100, 2, 8, 0, 0, false, 2, 19200, 1, 7, 1, 2},         // baud too low: nothing stored
        {0xFFFFFFFF, 9600, 2, 8, 0, 0, false, 2, 19200, 1, 7, 1, 2}, // port -1 read unsigned
        {3, 4800, 5, 8, 0, 0, false, 3, 4800, 1, 7, 1, 2},         // parity bad: port+baud kept
        {3, 4800, 0, 9, 0, 0, false, 3, 4800, 0, 7, 1, 2},
        {3, 4800, 0, 8, 3, 0, false, 3, 4800, 0, 8, 1, 2},
        {3, 4800, 0, 8, 0, 3, false, 3, 4800, 0, 8, 0, 2},
        {3, 4800, 0, 8, 0, -1, false, 3, 4800, 0, 8, 0, 2},
    };
    for (const auto &c : cases) {
        TCommPort port;
        ASSERT_TRUE(port.SetComm(2, 19200, 1, 7, 1, 2));
        EXPECT_EQ(port.SetComm(c.port, c.baud, c.parity, c.data, c.stop, c.flow), c.ok) << c.port << "/" << c.baud;
        EXPECT_EQ(port.PortNumber(), c.port2);
        EXPECT_EQ(port.BaudRate(), c.baud2);
        EXPECT_EQ(port.Parity(), c.parity2);
        EXPECT_EQ(port.DataBits(), c.data2);
        EXPECT_EQ(port.StopBits(), c.stop2);
        EXPECT_EQ(port.FlowControl(), c.flow2);
    }
}

TEST(CommPortSettings, FlowControlSetsHandshake)
{
    TCommPort port;
    Handshake h = port.HandshakeSettings();
    EXPECT_EQ(h.RtsControl, 1u); // enabled until the first successful check
    EXPECT_EQ(h.DtrControl, 1u);
    ASSERT_TRUE(port.SetComm(1, 9600, 2, 8, 0, 0));
    h = port.HandshakeSettings();
    EXPECT_EQ(h.RtsControl, 0u);
    EXPECT_EQ(h.DtrControl, 0u);
    EXPECT_FALSE(h.OutxCtsFlow || h.OutxDsrFlow || h.OutX || h.InX);
    ASSERT_TRUE(port.SetComm(1, 9600, 2, 8, 0, 1));
    h = port.HandshakeSettings();
    EXPECT_EQ(h.RtsControl, 2u);
    EXPECT_TRUE(h.OutxCtsFlow && h.OutxDsrFlow && !h.OutX && !h.InX);
    ASSERT_TRUE(port.SetComm(1, 9600, 2, 8, 0, 2));
    h = port.HandshakeSettings();
    EXPECT_EQ(h.RtsControl, 1u);
    EXPECT_TRUE(!h.OutxCtsFlow && h.OutX && h.InX);
}

TEST(CommPortSettings, SetBuffersBoundsStillStoreMaskAndTimeout)
{
    TCommPort port;
    EXPECT_EQ(port.EventMask(), 0u);
    EXPECT_EQ(port.ReadBufferSize(), 1024u);
    EXPECT_EQ(port.WriteBufferSize(), 2048u);
    EXPECT_FALSE(port.SetBuffers(1, 250, 0, 1024));
    EXPECT_EQ(port.EventMask(), 1u);
    EXPECT_EQ(port.IoTimeout(), 250u);
    EXPECT_EQ(port.ReadBufferSize(), 1024u);
    EXPECT_FALSE(port.SetBuffers(0, 300, 2048, 32769));
    EXPECT_EQ(port.IoTimeout(), 300u);
    EXPECT_EQ(port.WriteBufferSize(), 2048u);
    EXPECT_TRUE(port.SetBuffers(1, 1000, 32768, 1));
    EXPECT_EQ(port.ReadBufferSize(), 32768u);
    EXPECT_EQ(port.WriteBufferSize(), 1u);
}

TEST(CommPortOpen, FailuresAreReportedAndLeakNothing)
{
    const int fdsBefore = testsupport::OpenFdCount();
    {
        TCommPort port;
        ASSERT_TRUE(port.SetDevice("/dev/does-not-exist-sondrik"));
        EXPECT_FALSE(port.Open());
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.LastErrorText(), "INVALID_HANDLE_VALUE");
        EXPECT_EQ(port.LastError(), static_cast<uint32_t>(ENOENT));
    }
    {
        char name[] = "/tmp/sondrik-notatty-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        TCommPort port;
        ASSERT_TRUE(port.SetDevice(name));
        EXPECT_FALSE(port.Open());
        EXPECT_EQ(port.LastErrorText(), "NOT IS FILE_TYPE_CHAR");
        unlink(name);
    }
    {
        PtyPair pty;
        TCommPort first, second;
        first.SetDevice(pty.path());
        second.SetDevice(pty.path());
        ASSERT_TRUE(first.Open());
        EXPECT_FALSE(second.Open()); // no sharing
        EXPECT_EQ(second.LastErrorText(), "INVALID_HANDLE_VALUE");
        EXPECT_FALSE(first.Open()); // already open: false with the error cleared
        EXPECT_EQ(first.LastError(), 0u);
        EXPECT_EQ(first.LastErrorText(), "");
        EXPECT_FALSE(first.SetDevice("/dev/null")); // refused while open
        EXPECT_FALSE(first.SetComm(1, 9600, 0, 8, 0, 0));
        EXPECT_FALSE(first.SetBuffers(1, 10, 10, 10));
        EXPECT_TRUE(first.Close());
        EXPECT_FALSE(first.Close());
        EXPECT_TRUE(second.Open()); // free again after the close
        EXPECT_TRUE(second.Close());
    }
    EXPECT_EQ(testsupport::OpenFdCount(), fdsBefore);
}

TEST(CommPortOpen, DefaultDeviceFollowsPortNumber)
{
    TCommPort port;
    EXPECT_EQ(port.DevicePath(), "/dev/ttyS0");
    port.SetComm(5, 9600, 0, 8, 0, 0);
    EXPECT_EQ(port.DevicePath(), "/dev/ttyS4");
    port.SetDevice("/dev/ttyUSB0");
    EXPECT_EQ(port.DevicePath(), "/dev/ttyUSB0");
    port.SetDevice("");
    EXPECT_EQ(port.DevicePath(), "/dev/ttyS4");
}

TEST(CommPortOpen, SettingsReachTheTerminal)
{
    // A pseudo-terminal keeps speed, stop bits, flow control and raw mode; it forces
    // 8 data bits without parity, so those two are checked on the termios builder below.
    struct Case {
        uint32_t baud;
        uint8_t stop;
        int32_t flow;
        speed_t speed;
        bool cstopb, crtscts, ixon;
    };
    const Case cases[] = {
        {9600, 0, 0, B9600, false, false, false},
        {19200, 2, 1, B19200, true, true, false},
        {38400, 0, 2, B38400, false, false, true},
        {115200, 1, 0, B115200, true, false, false},
    };
    for (const auto &c : cases) {
        PtyPair pty;
        TCommPort port;
        port.SetDevice(pty.path());
        ASSERT_TRUE(port.SetComm(1, c.baud, 2, 8, c.stop, c.flow));
        ASSERT_TRUE(port.Open()) << port.LastErrorText();
        const termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        port.Close();
    }
}

TEST(CommPortOpen, UnusualBaudRateOpens)
{
    PtyPair pty;
    TCommPort port;
    port.SetDevice(pty.path());
    ASSERT_TRUE(port.SetComm(1, 250000, 2, 8, 0, 0));
    EXPECT_TRUE(port.Open()) << port.LastErrorText();
}

TEST(LineSettings, ParityAndCharacterSize)
{
    struct Case {
        uint8_t parity, data;
        tcflag_t parityBits, size;
    };
    const Case cases[] = {
        {0, 8, 0, CS8},
        {1, 7, PARENB | PARODD, CS7},
        {2, 8, PARENB, CS8},
        {3, 6, PARENB | PARODD | CMSPAR, CS6},
        {4, 5, PARENB | CMSPAR, CS5},
    };
    for (const auto &c : cases) {
        termios t{};
        bool custom = true;
        ASSERT_TRUE(MakeRawTermios(t, LineSettings{9600, c.parity, c.data, 0, Handshake{}}, custom));
        EXPECT_FALSE(custom);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    }
    termios t{};
    bool custom = false;
    EXPECT_FALSE(MakeRawTermios(t, LineSettings{9600, 0, 4, 0, Handshake{}}, custom));
    ASSERT_TRUE(MakeRawTermios(t, LineSettings{250000, 0, 8, 0, Handshake{}}, custom));
    EXPECT_TRUE(custom);
}

TEST(LineSettings, FramingDroppedByTheDriverIsSeen)
{
    termios wanted{};
    bool custom = false;
    ASSERT_TRUE(MakeRawTermios(wanted, LineSettings{9600, 2, 8, 1, Handshake{}}, custom));
    EXPECT_TRUE(FramingApplied(wanted, wanted));
    for (tcflag_t dropped : {tcflag_t{PARENB}, tcflag_t{CSTOPB}}) {
        termios now = wanted;
        now.c_cflag &= ~dropped;
        EXPECT_FALSE(FramingApplied(wanted, now)) << dropped;
    }
    termios now = wanted;
    now.c_cflag = (now.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7;
    EXPECT_FALSE(FramingApplied(wanted, now));
    now = wanted;
    now.c_cflag ^= HUPCL; // anything but the framing does not count
    EXPECT_TRUE(FramingApplied(wanted, now));
}

TEST(CommPortOpen, FourDataBitsCannotBeSet)
{
    PtyPair pty;
    TCommPort port;
    port.SetDevice(pty.path());
    ASSERT_TRUE(port.SetComm(1, 9600, 0, 4, 0, 0));
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.LastErrorText(), "SetCommState()");
    EXPECT_FALSE(port.IsOpen());
}

class OpenPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.SetDevice(pty.path());
        ASSERT_TRUE(port.SetBuffers(kEvRxChar, 300, 2048, 1024));
        ASSERT_TRUE(port.Open()) << port.OpenFailureText();
    }
    PtyPair pty;
    TCommPort port;
};

TEST_F(OpenPort, EveryByteValuePassesBothWays)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    ASSERT_TRUE(port.Write(Bytes(all.begin(), all.end())));
    EXPECT_EQ(pty.receive(256), all);

    pty.send(all);
    Bytes got;
    for (int i = 0; i < 100 && got.size() < 256; ++i) {
        uint32_t ev = 0;
        ComStat st;
        port.WaitEvents(ev, 200, st);
        Bytes part;
        ASSERT_TRUE(port.Read(part, 0));
        got += part;
    }
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), all);
}

TEST_F(OpenPort, ReadTakesAtMostCountAndNeverBlocks)
{
    Bytes out;
    EXPECT_TRUE(port.Read(out, 0));
    EXPECT_TRUE(out.empty()); // nothing queued: at once, empty

    pty.send({1, 2, 3, 4, 5, 6, 7, 8});
    uint32_t ev = 0;
    ComStat st;
    ASSERT_TRUE(port.WaitEvents(ev, 2000, st));
    EXPECT_EQ(ev, kEvRxChar);
    // The terminal may hand the bytes over in parts; wait until all are queued.
    for (int i = 0; i < 200 && port.InQueue() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(port.InQueue(), 8u);
    ASSERT_TRUE(port.Read(out, 5));
    EXPECT_EQ(out, B({1, 2, 3, 4, 5}));
    EXPECT_EQ(port.InQueue(), 3u);
    ASSERT_TRUE(port.Read(out, 0));
    EXPECT_EQ(out, B({6, 7, 8}));
}

TEST_F(OpenPort, WriteUpToTheBufferSize)
{
    const Bytes exact(1024, 0x5A);
    EXPECT_TRUE(port.Write(exact));
    EXPECT_EQ(pty.receive(1024).size(), 1024u);
    EXPECT_TRUE(port.Write(Bytes()));

    EXPECT_FALSE(port.Write(Bytes(1025, 0x5A)));
    EXPECT_EQ(port.LastError(), 1u);
    EXPECT_EQ(port.LastErrorText(), "Error in WriteBufferSize");
    EXPECT_TRUE(pty.receive(1, 100).empty()); // nothing was sent
}

TEST_F(OpenPort, WaitTimesOut)
{
    uint32_t ev = 99;
    ComStat st;
    st.InQueue = 7;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(port.WaitEvents(ev, 100, st));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(ev, 0u);
    EXPECT_EQ(st.InQueue, 0u);
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
}

TEST_F(OpenPort, CloseFromAnotherThreadEndsTheWait)
{
    bool result = true;
    std::string text;
    std::thread waiter([&] {
        uint32_t ev = 0;
        ComStat st;
        result = port.WaitEvents(ev, 30000, st);
        text = port.LastErrorText();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.Close());
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(result);
    EXPECT_EQ(text, "Close Comm WaitEvents()");

    // Reopened, the port waits normally again.
    ASSERT_TRUE(port.Open());
    uint32_t ev = 0;
    ComStat st;
    EXPECT_FALSE(port.WaitEvents(ev, 50, st));
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
}

TEST_F(OpenPort, HangUpDoesNotSpinOrCrash)
{
    pty.closeMaster();
    uint32_t ev = 0;
    ComStat st;
    EXPECT_FALSE(port.WaitEvents(ev, 100, st));
    Bytes out;
    port.Read(out, 0); // may fail with EIO; must not crash
    EXPECT_EQ(port.InQueue(), 0u);
}

// With a receive buffer smaller than what arrived, input sits partly in the buffer and
// partly in the device: InQueue counts both, exactly, after every partial take.
TEST(CommPortQueue, InQueueCountsWhatIsLeftAfterEveryTake)
{
    PtyPair pty;
    TCommPort port;
    port.SetDevice(pty.path());
    ASSERT_TRUE(port.SetBuffers(kEvRxChar, 300, 4, 1024));
    ASSERT_TRUE(port.Open()) << port.LastErrorText();
    pty.send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    for (int i = 0; i < 400 && port.InQueue() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(port.InQueue(), 10u);

    struct Step {
        bool look; // the link's TakeArrived, else Read
        uint32_t count;
        Bytes taken;
        uint32_t left;
    };
    const Step steps[] = {
        {false, 3, B({1, 2, 3}), 7},     // 4 read from the device, 1 of them left in the buffer
        {true, 1, B({4}), 6},            // the buffer emptied, 6 still in the device
        {false, 0, B({5, 6, 7, 8}), 2},  // 0: as much as the buffer holds
        {true, 9, B({9, 10}), 0},        // more asked than there is
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << (s.look ? "look " : "read ") << s.count);
        Bytes got;
        if (s.look) {
            bool waitFirst = true;
            EXPECT_EQ(port.TakeArrived(got, s.count, 2000, waitFirst), s.taken.size());
        } else {
            ASSERT_TRUE(port.Read(got, s.count));
        }
        EXPECT_EQ(got, s.taken);
        EXPECT_EQ(port.InQueue(), s.left);
        if (s.left > 0) {
            uint32_t ev = 0;
            ComStat st;
            ASSERT_TRUE(port.WaitEvents(ev, 2000, st));
            EXPECT_EQ(st.InQueue, s.left);
        }
    }
    Bytes rest;
    ASSERT_TRUE(port.Read(rest, 0));
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(port.InQueue(), 0u);
}

// The port on the master side of a fresh pseudo-terminal (the device /dev/ptmx): unlike
// its slave side, a master keeps the input that arrived before the other end hung up.
// The peer is the slave end, opened through the port's own descriptor.
class MasterSidePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::set<int> before = OpenFds();
        port.SetDevice("/dev/ptmx");
        ASSERT_TRUE(port.SetComm(1, 9600, 0, 8, 0, 0));
        ASSERT_TRUE(port.SetBuffers(kEvRxChar, 300, 1024, 1024));
        ASSERT_TRUE(port.Open()) << port.LastErrorText();
        for (int fd : OpenFds()) {
            unsigned n = 0;
            if (!before.count(fd) && ioctl(fd, TIOCGPTN, &n) == 0)
                master = fd;
        }
        ASSERT_GE(master, 0);
        int unlock = 0;
        ASSERT_EQ(ioctl(master, TIOCSPTLCK, &unlock), 0);
        peer = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY);
        ASSERT_GE(peer, 0);
        termios t{};
        tcgetattr(peer, &t);
        cfmakeraw(&t);
        tcsetattr(peer, TCSANOW, &t);
    }
    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
    }

    // The peer writes `bytes`, they reach the port, then the peer hangs up.
    void SendAndHangUp(const Bytes &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        for (int i = 0; i < 400 && port.InQueue() < bytes.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(port.InQueue(), bytes.size());
        close(peer);
        peer = -1;
    }

    static std::set<int> OpenFds()
    {
        std::set<int> fds;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                fds.insert(fd);
        return fds;
    }

    TCommPort port;
    int master = -1;
    int peer = -1;
};

TEST_F(MasterSidePort, InputBeforeAHangUpIsDeliveredThenTheLineIsDead)
{
    for (const bool look : {true, false}) {
        SCOPED_TRACE(look ? "the link's look" : "WaitEvents and Read");
        if (look) {
            SendAndHangUp(B({0x10, 0x02, 0x33}));
            Bytes acc;
            bool waitFirst = true;
            EXPECT_EQ(port.TakeArrived(acc, 0, 5000, waitFirst), 3u) << port.LastErrorText();
            EXPECT_EQ(acc, B({0x10, 0x02, 0x33}));
            // Nothing left: the dead line ends the next look only by its time-out.
            EXPECT_EQ(port.TakeArrived(acc, 0, 100, waitFirst), 0u);
            EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
        } else {
            SendAndHangUp(B({0x15}));
            uint32_t ev = 0;
            ComStat st;
            EXPECT_TRUE(port.WaitEvents(ev, 5000, st)) << port.LastErrorText();
            EXPECT_EQ(ev, kEvRxChar);
            EXPECT_EQ(st.InQueue, 1u);
            Bytes out;
            ASSERT_TRUE(port.Read(out, 0));
            EXPECT_EQ(out, B({0x15}));
            EXPECT_FALSE(port.WaitEvents(ev, 100, st));
            EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
        }
        // A fresh terminal for the next case.
        ASSERT_TRUE(port.Close());
        SetUp();
    }
}

// The longest a close waits for queued output: the characters' time at the line's
// speed and framing, plus a fixed margin.
TEST(CommPortClose, DrainWaitFollowsTheLineSpeed)
{
    struct Case {
        uint32_t baud;
        uint8_t parity, data, stop;
        uint32_t queued, waitMs;
    };
    const Case cases[] = {
        {9600, 0, 8, 0, 960, 1050},    // 10 bits: 1042 us a character
        {9600, 2, 8, 0, 960, 1150},    // 11 bits: 1146 us
        {1200, 2, 7, 2, 100, 966},     // 11 bits (two stop bits): 9167 us
        {115200, 0, 8, 0, 4096, 406},  // 87 us
        {19200, 0, 8, 0, 0, 50},       // nothing queued: the margin alone
        {921600, 0, 8, 0, 1, 50},      // one character: under a millisecond
    };
    for (const Case &c : cases) {
        TCommPort port;
        ASSERT_TRUE(port.SetComm(1, c.baud, c.parity, c.data, c.stop, 0));
        EXPECT_EQ(DrainWaitMs(c.queued, port.CharTimeMicros()), c.waitMs) << c.baud << " baud, " << c.queued;
    }
}

// The link's look at the line: bytes that arrive together are read in one go and handed
// out as asked; what is left over counts as queued input for every other operation.
TEST_F(OpenPort, TakeArrivedHandsOutWhatCameTogether)
{
    pty.send({0x10, 0x02});
    // Both bytes are in the terminal before the look, so one read takes them.
    for (int i = 0; i < 200 && port.InQueue() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bytes acc;
    bool waitFirst = true;
    EXPECT_EQ(port.TakeArrived(acc, 1, 2000, waitFirst), 1u);
    EXPECT_EQ(acc, B({0x10}));
    EXPECT_FALSE(waitFirst); // the STX is there: the next look must not wait
    EXPECT_EQ(port.InQueue(), 1u);
    uint32_t ev = 0;
    ComStat st;
    EXPECT_TRUE(port.WaitEvents(ev, 2000, st)); // at once: input is waiting
    EXPECT_EQ(ev, kEvRxChar);
    EXPECT_EQ(st.InQueue, 1u);

    EXPECT_EQ(port.TakeArrived(acc, 1, 2000, waitFirst), 1u);
    EXPECT_EQ(acc, B({0x10, 0x02}));
    EXPECT_TRUE(waitFirst);
    EXPECT_EQ(port.InQueue(), 0u);

    // Without waiting, an empty line gives nothing at once and asks for a wait next.
    waitFirst = false;
    EXPECT_EQ(port.TakeArrived(acc, 0, 2000, waitFirst), 0u);
    EXPECT_TRUE(waitFirst);
    // With it, the time-out ends the look.
    EXPECT_EQ(port.TakeArrived(acc, 0, 50, waitFirst), 0u);
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");

    // A leftover is gone with a close, like any input; Read hands it out before that.
    pty.send({7, 8, 9});
    waitFirst = true;
    EXPECT_EQ(port.TakeArrived(acc, 1, 2000, waitFirst), 1u);
    for (int i = 0; i < 200 && port.InQueue() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bytes out;
    ASSERT_TRUE(port.Read(out, 1));
    EXPECT_EQ(out, B({8}));
    ASSERT_TRUE(port.Close());
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(port.InQueue(), 0u);
    ASSERT_TRUE(port.Read(out, 0));
    EXPECT_TRUE(out.empty());
}

TEST_F(OpenPort, TakeArrivedEndsAtOnceOnCloseAndInterrupt)
{
    struct Case {
        const char *name;
        bool close;
    };
    for (const Case c : {Case{"interrupt", false}, Case{"close", true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(port.IsOpen() || port.Open());
        size_t got = 99;
        std::string text;
        std::thread waiter([&] {
            Bytes acc;
            bool waitFirst = true;
            got = port.TakeArrived(acc, 0, 30000, waitFirst);
            text = port.LastErrorText();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = std::chrono::steady_clock::now();
        if (c.close)
            EXPECT_TRUE(port.Close());
        else
            port.Interrupt();
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(text, "Close Comm WaitEvents()");
        if (!c.close) {
            // Cleared, the port waits again and sees input.
            port.ClearInterrupt();
            pty.send({0x55});
            Bytes acc;
            bool waitFirst = true;
            EXPECT_EQ(port.TakeArrived(acc, 0, 5000, waitFirst), 1u);
            EXPECT_EQ(acc, B({0x55}));
        }
    }
}

TEST(CommPortClosed, OperationsOnAClosedPort)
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
    EXPECT_FALSE(port.Close());
}

TEST(CommPortOpen, ReopensWithParityOnAPseudoTerminal)
{
    // The terminal keeps 8N and refuses the parity bit; a second open must not fail on it.
    PtyPair pty;
    TCommPort port;
    port.SetDevice(pty.path());
    ASSERT_TRUE(port.SetComm(1, 9600, 2, 8, 0, 0));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(port.Open()) << i << " " << port.LastErrorText();
        ASSERT_TRUE(port.Close());
    }
}
