// sondrik.dll through a serial device server, under Winsock: the harness puts ser2net (raw
// and RFC 2217 accepters) in front of the simulator and names them in SONDRIK_TEST_TCP and
// SONDRIK_TEST_RFC2217. The simulator is preset with DB10.DW0 = 4660.
#include "sondrik.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr short ch = 4;

class DeviceServer : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        const char *v = std::getenv(GetParam());
        if (!v || !*v)
            GTEST_SKIP() << "no device server (" << GetParam() << ")";
        device = v;
        ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
        ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
        ASSERT_TRUE(RK512_SetParam(ch, 1000, 10, 500, 2, true, false));
    }
    void TearDown() override
    {
        RK512_CloseComm(ch);
        RK512_SetCommDevice(ch, nullptr);
    }
    std::string device;
};

} // namespace

TEST_P(DeviceServer, ReadsAndWritesAreByteExact)
{
    // ser2net may still be letting go of the line after the previous program's client.
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i)
        if (!(opened = RK512_OpenComm(ch)))
            Sleep(100);
    ASSERT_TRUE(opened) << device;
    int v = -1;
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 0, &v), 0);
    EXPECT_EQ(v, 4660);
    for (int value : {0xFFFF, 0x10FF, 0x1010, 0xFF10}) {
        ASSERT_EQ(RK512_DirectWriteData(ch, RK512_AREA_DW, 10, 7, value), 0) << value;
        ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 7, &v), 0);
        EXPECT_EQ(v, value);
    }
    EXPECT_TRUE(RK512_IsOnLine(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
}

INSTANTIATE_TEST_SUITE_P(, DeviceServer, ::testing::Values("SONDRIK_TEST_TCP", "SONDRIK_TEST_RFC2217"));

TEST(DeviceServerFailures, RefusedAndMalformedNamesFailTheOpenAtOnce)
{
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    for (const char *device : {"tcp://127.0.0.1:1", "tcp://127.0.0.1:65536", "rfc2217://[::1:5", "ftp://127.0.0.1:21"}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(RK512_SetCommDevice(ch, device));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(RK512_OpenComm(ch));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(RK512_IsOpen(ch));
    }
    RK512_SetCommDevice(ch, nullptr);
}

// An Ethernet CP under Winsock: the simulator's FETCH/WRITE face on the same memory,
// named by the harness in SONDRIK_TEST_S5TCP; reads, writes of every kind of area, a CP's
// error number, and a CP that does not listen.
TEST(EthernetCp, FetchAndWriteOverWinsock)
{
    const char *v = std::getenv("SONDRIK_TEST_S5TCP");
    if (!v || !*v)
        GTEST_SKIP() << "no Ethernet CP (SONDRIK_TEST_S5TCP)";
    ASSERT_TRUE(RK512_SetCommDevice(ch, v));
    ASSERT_TRUE(RK512_SetParam(ch, 1000, 10, 500, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch)) << v;
    int value = -1;
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 0, &value), 0);
    EXPECT_EQ(value, 4660);
    ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_MB, 0, 5, &value), 0);
    EXPECT_EQ(value, 0x5A);
    for (int w : {0xFFFF, 0x10FF, 0x1010}) {
        ASSERT_EQ(RK512_DirectWriteData(ch, RK512_AREA_DW, 10, 9, w), 0);
        ASSERT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 10, 9, &value), 0);
        EXPECT_EQ(value, w);
    }
    int many[300] = {};
    for (int i = 0; i < 300; ++i)
        many[i] = i * 3;
    ASSERT_EQ(RK512_DirectWriteWords(ch, RK512_AREA_DW, 11, 0, 300, many, sizeof many), 0);
    int back[300] = {};
    ASSERT_EQ(RK512_DirectMultiReadData(ch, RK512_AREA_DW, 11, 0, 300, back, sizeof back), 0);
    EXPECT_EQ(back[299], 897);
    EXPECT_EQ(RK512_DirectReadData(ch, RK512_AREA_DW, 99, 0, &value), 12502); // block does not exist
    EXPECT_TRUE(RK512_IsOnLine(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    ASSERT_TRUE(RK512_SetCommDevice(ch, "s5tcp://127.0.0.1:1"));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_EQ(RK512_ErrorCode(ch), RK512_ERROR_OPEN_FAILED);
    RK512_SetCommDevice(ch, nullptr);
}
