// The channel frame through the public C interface: channel checks, defaults,
// protocol parameters, port settings and open/close on a pseudo-terminal.
#include "sondrik.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testsupport::PtyPair;

TEST(ChannelFrame, BadChannelNumbersGiveTheFailureValue)
{
    for (short ch : {short(-1), short(256), short(32767), short(-32768)}) {
        CommSetting cs{};
        RK512CommParam cp{};
        RK512ItemInfo info{};
        int value = 0;
        EXPECT_FALSE(RK512_SetComm(ch, 1, 9600, 0, 8, 0, 0));
        EXPECT_FALSE(RK512_SetCommSetting(ch, cs));
        EXPECT_FALSE(RK512_GetCommSetting(ch, &cs));
        EXPECT_FALSE(RK512_OpenComm(ch));
        EXPECT_FALSE(RK512_CloseComm(ch));
        EXPECT_FALSE(RK512_IsOpen(ch));
        EXPECT_FALSE(RK512_SetCommDevice(ch, "/dev/null"));
        EXPECT_FALSE(RK512_SetParam(ch, 1000, 10, 5000, 2, true, false));
        EXPECT_FALSE(RK512_SetCommParam(ch, cp));
        EXPECT_FALSE(RK512_GetCommParam(ch, &cp));
        EXPECT_FALSE(RK512_IsStarted(ch));
        EXPECT_FALSE(RK512_IsOnLine(ch));
        EXPECT_EQ(RK512_ErrorCode(ch), -1);
        EXPECT_EQ(RK512_LastErrorCode(ch), -1);
        EXPECT_EQ(RK512_ErrorCount(ch), -1);
        EXPECT_EQ(RK512_ElapsedTime(ch), -1);
        EXPECT_FALSE(RK512_GetReadActivity(ch));
        EXPECT_FALSE(RK512_GetWriteActivity(ch));
        EXPECT_FALSE(RK512_ClearItems(ch));
        EXPECT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), -1);
        EXPECT_FALSE(RK512_InsertItem(ch, 0, 0, 0, 1, 0, 2));
        EXPECT_FALSE(RK512_DeleteItem(ch, 0));
        EXPECT_FALSE(RK512_GetItem(ch, 0, &info));
        EXPECT_FALSE(RK512_SetItem(ch, 0, info));
        EXPECT_EQ(RK512_ItemsCount(ch), 0);
        EXPECT_FALSE(RK512_StartPolling(ch));
        EXPECT_FALSE(RK512_StopPolling(ch));
        EXPECT_FALSE(RK512_DirectRead(ch, 0, 0));
        EXPECT_FALSE(RK512_DirectWrite(ch, 0, 0));
        EXPECT_FALSE(RK512_SetActivePage(ch, 1));
        EXPECT_EQ(RK512_GetActivePage(ch), -1);
        EXPECT_EQ(RK512_GetPageValue(ch, 0), -1);
        EXPECT_FALSE(RK512_WaitPageRead(ch, 0));
        EXPECT_FALSE(RK512_WaitPageWrite(ch, 0));
        EXPECT_EQ(RK512_WaitReadValue(ch, 0, 0), -1);
        EXPECT_FALSE(RK512_WaitWriteValue(ch, 0, 1, 0));
        EXPECT_EQ(RK512_SetValue(ch, 0, 1), 0);
        EXPECT_EQ(RK512_GetValue(ch, 0), -1);
        EXPECT_EQ(RK512_GetValueReadable(ch, 0), -1);
        EXPECT_EQ(RK512_GetReadValue(ch, 0), -1);
        EXPECT_EQ(RK512_GetWriteValue(ch, 0), -1);
        EXPECT_FALSE(RK512_SetState(ch, 0, 1));
        EXPECT_EQ(RK512_GetState(ch, 0), -1);
        EXPECT_EQ(RK512_SetReadMode(ch, 0, 1), 0);
        EXPECT_EQ(RK512_GetReadMode(ch, 0), -1);
        EXPECT_FALSE(RK512_SetBit(ch, 0, 1));
        EXPECT_FALSE(RK512_ResetBit(ch, 0, 1));
        EXPECT_FALSE(RK512_GetBit(ch, 0, 1));
        EXPECT_EQ(RK512_GetBitReadable(ch, 0, 1), -1);
        EXPECT_FALSE(RK512_SetOrMask(ch, 0, 1));
        EXPECT_FALSE(RK512_SetAndMask(ch, 0, 1));
        EXPECT_EQ(RK512_GetErrorValue(ch, 0), -1);
        EXPECT_EQ(RK512_GetType(ch, 0), -1);
        EXPECT_EQ(RK512_GetNumDB(ch, 0), -1);
        EXPECT_EQ(RK512_GetNumDW(ch, 0), -1);
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &value), -1);
        EXPECT_EQ(RK512_DirectWriteData(ch, 0, 1, 0, 1), -1);
        EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 1, 0, 1, &value, 4), -1);
        EXPECT_EQ(RK512_DirectMultiWriteData(ch, 1, 1, 0, 1, &value, 4), -1);
        EXPECT_FALSE(RK512_Save(ch, "/tmp/sondrik-never-written.cfg"));
        EXPECT_FALSE(RK512_Load(ch, "/tmp/sondrik-never-written.cfg"));
    }
}

TEST(ChannelFrame, NullRecordPointersAreRefused)
{
    EXPECT_FALSE(RK512_GetCommSetting(0, nullptr));
    EXPECT_FALSE(RK512_GetCommParam(0, nullptr));
    EXPECT_FALSE(RK512_GetItem(0, 0, nullptr));
}

TEST(ChannelFrame, FreshChannelsHaveTheirDefaults)
{
    for (short ch : {short(0), short(17), short(255)}) {
        EXPECT_FALSE(RK512_IsStarted(ch));
        EXPECT_FALSE(RK512_IsOnLine(ch));
        EXPECT_FALSE(RK512_IsOpen(ch));
        EXPECT_EQ(RK512_ErrorCode(ch), 0);
        EXPECT_EQ(RK512_LastErrorCode(ch), 0);
        EXPECT_EQ(RK512_ErrorCount(ch), 0);
        EXPECT_EQ(RK512_ElapsedTime(ch), 0);
        EXPECT_EQ(RK512_ItemsCount(ch), 0);
        EXPECT_EQ(RK512_GetActivePage(ch), 0);
        RK512CommParam p;
        std::memset(&p, 0xAB, sizeof p);
        ASSERT_TRUE(RK512_GetCommParam(ch, &p));
        EXPECT_EQ(p.TimeOut, 1000);
        EXPECT_EQ(p.TimeScan, 10);
        EXPECT_EQ(p.TimeReset, 5000);
        EXPECT_EQ(p.AttemptsCom, 2);
        EXPECT_EQ(p.BlockCheck, 1);
        EXPECT_EQ(p.ActivePage, 0);
        EXPECT_EQ(p.PeripheryIO, 0);
        CommSetting s;
        ASSERT_TRUE(RK512_GetCommSetting(ch, &s));
        EXPECT_EQ(s.CommPort, 1);
        EXPECT_EQ(s.BaudRate, 9600u);
        EXPECT_EQ(s.Parity, 0);
        EXPECT_EQ(s.DataBits, 8);
        EXPECT_EQ(s.StopBits, 0);
        EXPECT_EQ(s.FlowControl, 0);
    }
}

TEST(ChannelFrame, RecordLayouts)
{
    EXPECT_EQ(offsetof(RK512ItemInfo, ReadMode), 8u);
    EXPECT_EQ(offsetof(RK512CommParam, AttemptsCom), 12u);
    EXPECT_EQ(offsetof(RK512CommParam, BlockCheck), 14u);
    EXPECT_EQ(offsetof(RK512CommParam, ActivePage), 16u);
    EXPECT_EQ(offsetof(RK512CommParam, PeripheryIO), 18u);
    EXPECT_EQ(offsetof(CommSetting, BaudRate), 4u);
    EXPECT_EQ(offsetof(CommSetting, Parity), 8u);
    EXPECT_EQ(offsetof(CommSetting, StopBits), 12u);
    EXPECT_EQ(offsetof(CommSetting, FlowControl), 14u);
}

TEST(ChannelParams, SetParamAndCommParam)
{
    const short ch = 3;
    ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 200, -1, false, true));
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(ch, &p));
    EXPECT_EQ(p.TimeOut, 500);
    EXPECT_EQ(p.TimeScan, 0);
    EXPECT_EQ(p.TimeReset, 200);
    EXPECT_EQ(p.AttemptsCom, -1);
    EXPECT_EQ(p.BlockCheck, 0);
    EXPECT_EQ(p.PeripheryIO, 1);

    RK512CommParam q{};
    q.TimeOut = 700;
    q.TimeScan = 5;
    q.TimeReset = 100;
    q.AttemptsCom = 3;
    q.BlockCheck = 1;
    q.ActivePage = -1;
    q.PeripheryIO = 0;
    ASSERT_TRUE(RK512_SetCommParam(ch, q));
    EXPECT_EQ(RK512_GetActivePage(ch), -1); // stored without the page test
    EXPECT_FALSE(RK512_SetActivePage(ch, -1));
    EXPECT_TRUE(RK512_SetActivePage(ch, 0));
}

TEST(ChannelPort, SetCommKeepsChannelCopyWhenThePortRefuses)
{
    const short ch = 4;
    ASSERT_TRUE(RK512_SetComm(ch, 2, 19200, 2, 8, 0, 0));
    EXPECT_FALSE(RK512_SetComm(ch, 3, 100, 1, 7, 1, 1));
    CommSetting s{};
    ASSERT_TRUE(RK512_GetCommSetting(ch, &s));
    EXPECT_EQ(s.CommPort, 3);
    EXPECT_EQ(s.BaudRate, 100u);
    EXPECT_EQ(s.Parity, 1);
    EXPECT_FALSE(RK512_SetComm(ch, -1, 9600, 0, 8, 0, 0));

    CommSetting in{};
    in.CommPort = 5;
    in.BaudRate = 38400;
    in.Parity = 0x0102; // only the low byte counts
    in.DataBits = 8;
    in.StopBits = 0;
    in.FlowControl = 0;
    EXPECT_TRUE(RK512_SetCommSetting(ch, in));
    ASSERT_TRUE(RK512_GetCommSetting(ch, &s));
    EXPECT_EQ(s.Parity, 2);
    EXPECT_EQ(s.BaudRate, 38400u);

    CommSetting untouched;
    std::memset(&untouched, 0x5C, sizeof untouched);
    EXPECT_FALSE(RK512_GetCommSetting(256, &untouched));
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&untouched)[0], 0x5C);
}

TEST(ChannelPort, OpenAndCloseOnAPseudoTerminal)
{
    PtyPair pty;
    const short ch = 5;
    ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    EXPECT_FALSE(RK512_CloseComm(ch));
    ASSERT_TRUE(RK512_OpenComm(ch));
    EXPECT_TRUE(RK512_IsOpen(ch));
    EXPECT_GE(RK512_ElapsedTime(ch), 0);
    EXPECT_FALSE(RK512_OpenComm(ch)); // already open
    EXPECT_FALSE(RK512_SetCommDevice(ch, nullptr));
    EXPECT_FALSE(RK512_SetComm(ch, 1, 19200, 0, 8, 0, 0));
    EXPECT_FALSE(RK512_SetParam(ch, 1, 1, 1, 1, false, false));
    RK512CommParam p{};
    RK512_GetCommParam(ch, &p);
    EXPECT_EQ(p.TimeOut, 1000); // unchanged
    CommSetting s{};
    RK512_GetCommSetting(ch, &s);
    EXPECT_EQ(s.BaudRate, 9600u);

    // The same device on another channel is refused while this one has it.
    ASSERT_TRUE(RK512_SetCommDevice(6, pty.path().c_str()));
    EXPECT_FALSE(RK512_OpenComm(6));

    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_FALSE(RK512_IsOpen(ch));
    EXPECT_EQ(RK512_ElapsedTime(ch), 0);
    EXPECT_TRUE(RK512_OpenComm(6));
    EXPECT_TRUE(RK512_CloseComm(6));
    EXPECT_TRUE(RK512_SetCommDevice(6, ""));
}

// A serial channel holds its port and one wake event, not events for the network sides it
// does not use: 256 channels must fit in a process's usual 1024 descriptors with room for
// the program's own (a gateway's broker connections, its status page).
TEST(ChannelPort, ASerialChannelHoldsFewDescriptors)
{
    const auto open = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd)
            n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    };
    constexpr short kFirst = 40, kCount = 16;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    for (short i = 0; i < kCount; ++i)
        ptys.push_back(std::make_unique<PtyPair>());
    const int before = open();
    for (short i = 0; i < kCount; ++i) {
        const short ch = kFirst + i;
        ASSERT_TRUE(RK512_SetCommDevice(ch, ptys[static_cast<size_t>(i)]->path().c_str()));
        ASSERT_TRUE(RK512_OpenComm(ch));
        ASSERT_TRUE(RK512_CloseComm(ch)); // a close signals every waiting side of the channel
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    EXPECT_LE(open() - before, 2 * kCount);
    for (short i = 0; i < kCount; ++i) {
        RK512_CloseComm(static_cast<short>(kFirst + i));
        RK512_SetCommDevice(static_cast<short>(kFirst + i), "");
    }
}

TEST(ChannelPort, OpenOfAMissingDeviceFails)
{
    const short ch = 7;
    ASSERT_TRUE(RK512_SetCommDevice(ch, "/dev/sondrik-no-such-device"));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_FALSE(RK512_IsOpen(ch));
    EXPECT_GE(RK512_ElapsedTime(ch), 0);
}

namespace {

std::string PortErrorText(short ch)
{
    std::string s(static_cast<size_t>(RK512_GetPortErrorText(ch, nullptr, 0)) + 1, '\0');
    s.resize(static_cast<size_t>(RK512_GetPortErrorText(ch, s.data(), static_cast<int>(s.size()))));
    return s;
}

} // namespace

// Why a port did not open: the step, the device and the system's text, kept until the next
// open; the channel's code is one of its own.
TEST(ChannelPort, AFailedOpenSaysWhy)
{
    const short ch = 8;
    EXPECT_EQ(PortErrorText(ch), "");
    EXPECT_EQ(RK512_GetPortErrorText(256, nullptr, 0), -1);
    ASSERT_TRUE(RK512_SetCommDevice(ch, "/dev/sondrik-no-such-device"));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_EQ(PortErrorText(ch), "open /dev/sondrik-no-such-device: No such file or directory");
    EXPECT_EQ(RK512_ErrorCode(ch), RK512_ERROR_OPEN_FAILED);
    EXPECT_EQ(RK512_LastErrorCode(ch), RK512_ERROR_OPEN_FAILED);
    char small[8];
    EXPECT_EQ(RK512_GetPortErrorText(ch, small, sizeof small), static_cast<int>(PortErrorText(ch).size()));
    EXPECT_STREQ(small, "open /d");
    char text[128];
    RK512_ErrorText(RK512_ERROR_OPEN_FAILED, text, sizeof text);
    EXPECT_STREQ(text, "open: the port did not open (RK512_GetPortErrorText tells why)");

    ASSERT_TRUE(RK512_SetCommDevice(ch, "/dev/null"));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_EQ(PortErrorText(ch), "use as a serial line /dev/null: Inappropriate ioctl for device");

    // Busy: another channel has the device.
    PtyPair pty;
    ASSERT_TRUE(RK512_SetCommDevice(9, pty.path().c_str()));
    ASSERT_TRUE(RK512_OpenComm(9));
    ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_EQ(PortErrorText(ch), "lock " + pty.path() + ": Device or resource busy");
    EXPECT_FALSE(RK512_OpenComm(9)); // refused as already open: the open port keeps its state
    EXPECT_EQ(RK512_ErrorCode(9), 0);
    EXPECT_EQ(PortErrorText(9), "");
    ASSERT_TRUE(RK512_CloseComm(9));

    // The next open that succeeds clears it, and the code.
    ASSERT_TRUE(RK512_OpenComm(ch));
    EXPECT_EQ(PortErrorText(ch), "");
    EXPECT_EQ(RK512_ErrorCode(ch), 0);
    RK512_CloseComm(ch);
    RK512_SetCommDevice(ch, "");
    RK512_SetCommDevice(9, "");
}

TEST(ChannelPort, AFailedOpenForWantOfPermissionSaysWhy)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may open any device";
    const std::string path = ::testing::TempDir() + "sondrik-no-permission";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    chmod(path.c_str(), 0);
    ASSERT_TRUE(RK512_SetCommDevice(8, path.c_str()));
    EXPECT_FALSE(RK512_OpenComm(8));
    EXPECT_EQ(PortErrorText(8), "open " + path + ": Permission denied");
    RK512_SetCommDevice(8, "");
    std::remove(path.c_str());
}
