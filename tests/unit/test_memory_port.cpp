// The memory backend of the port: a scripted partner and a clock the test owns. Nothing
// here waits for real; the time-outs are long enough that a backend which did would run
// past the test's time limit.
#include "channel/channel.h"
#include "port/comm_port.h"
#include "port/memory_line.h"
#include "protocol/link.h"
#include "sondrik.h"
#include "../support/partner_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace sondrik;

namespace {

constexpr uint8_t STX_ = 0x02, ETX_ = 0x03, DLE_ = 0x10;

Bytes B(std::initializer_list<uint8_t> l)
{
    return Bytes(l.begin(), l.end());
}

Bytes B(const std::vector<uint8_t> &v)
{
    return Bytes(v.begin(), v.end());
}

// A line registered under a name for the lifetime of the fixture.
class MemoryPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RegisterMemoryLine(kName, line)); }
    void TearDown() override { UnregisterMemoryLine(kName); }

    static constexpr const char *kName = "unit";
    std::shared_ptr<MemoryLine> line = std::make_shared<MemoryLine>();
};

} // namespace

TEST_F(MemoryPort, OpensOnlyARegisteredName)
{
    TCommPort port;
    ASSERT_TRUE(port.SetDevice("mem:nobody"));
    EXPECT_FALSE(port.Open()); // taken as a device path, which does not exist
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(RegisterMemoryLine(kName, std::make_shared<MemoryLine>())); // name taken
    ASSERT_TRUE(port.SetDevice(std::string("mem:") + kName));
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.IsOpen());
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
    ASSERT_TRUE(port.Open()); // a reopen finds the same line again
    EXPECT_TRUE(port.Write(B({7})));
    EXPECT_EQ(line->Sent(), B({7}));
}

TEST_F(MemoryPort, ReadsTheScriptAndTimesOutOnItsClock)
{
    TCommPort port;
    ASSERT_TRUE(port.SetBuffers(kEvRxChar, 1000, 2048, 1024));
    ASSERT_TRUE(port.SetDevice(std::string("mem:") + kName));
    ASSERT_TRUE(port.Open());
    line->AwaitOurs();
    line->Send(B({1, 2, 3}));
    line->Silence(50000);
    line->Send(B({4}));

    Bytes acc;
    bool waitFirst = true;
    // The partner waits for us: the wait runs out, the clock has moved on by all of it.
    EXPECT_EQ(port.TakeArrived(acc, 0, 600000, waitFirst), 0u);
    EXPECT_EQ(port.Now(), 600000u);
    EXPECT_TRUE(port.Write(B({9, 9})));
    EXPECT_EQ(port.InQueue(), 3u);
    waitFirst = false;
    EXPECT_EQ(port.TakeArrived(acc, 2, 600000, waitFirst), 2u);
    EXPECT_FALSE(waitFirst);
    EXPECT_EQ(port.TakeArrived(acc, 0, 600000, waitFirst), 1u);
    EXPECT_TRUE(waitFirst); // used up: the next look waits
    EXPECT_EQ(acc, B({1, 2, 3}));
    // Within the silence: a time-out; the rest of the silence, then the byte.
    EXPECT_EQ(port.TakeArrived(acc, 0, 20000, waitFirst), 0u);
    EXPECT_EQ(port.Now(), 620000u);
    uint32_t events = 0;
    ComStat stat;
    EXPECT_TRUE(port.WaitEvents(events, 600000, stat));
    EXPECT_EQ(events, kEvRxChar);
    EXPECT_EQ(stat.InQueue, 1u);
    EXPECT_EQ(port.Now(), 650000u);
    Bytes out;
    EXPECT_TRUE(port.Read(out, 0));
    EXPECT_EQ(out, B({4}));
    // The script is done: the partner stays silent; pauses pass on the clock as well.
    EXPECT_FALSE(port.WaitEvents(events, 1000, stat));
    EXPECT_TRUE(port.PauseMicros(500));
    EXPECT_EQ(line->NowMicros(), 651000500u);
    EXPECT_TRUE(line->ScriptDone());
    EXPECT_EQ(line->Sent(), B({9, 9}));
}

TEST_F(MemoryPort, AnInterruptEndsTheWaitWithoutTime)
{
    TCommPort port;
    ASSERT_TRUE(port.SetDevice(std::string("mem:") + kName));
    ASSERT_TRUE(port.Open());
    port.Interrupt();
    Bytes acc;
    bool waitFirst = true;
    EXPECT_EQ(port.TakeArrived(acc, 0, 600000, waitFirst), 0u);
    EXPECT_FALSE(port.PauseMicros(1000));
    // The event wait too: it ends at once with the close's text, and the clock stands still.
    uint32_t events = 1;
    ComStat stat;
    EXPECT_FALSE(port.WaitEvents(events, 600000, stat));
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(port.LastErrorText(), "Close Comm WaitEvents()");
    EXPECT_EQ(port.Now(), 0u);
    port.ClearInterrupt();
    EXPECT_EQ(port.TakeArrived(acc, 0, 1000, waitFirst), 0u);
    EXPECT_EQ(port.Now(), 1000u);
}

// A direct read through the C interface against a scripted PLC: the link procedure's
// waits and pauses all run on the line's clock.
class MemoryChannel : public MemoryPort {
protected:
    static constexpr short kChannel = 9;
    void SetUp() override
    {
        MemoryPort::SetUp();
        ASSERT_TRUE(RK512_SetCommDevice(kChannel, "mem:unit"));
    }
    void TearDown() override
    {
        RK512_CloseComm(kChannel);
        RK512_SetCommDevice(kChannel, "");
        MemoryPort::TearDown();
    }
};

TEST_F(MemoryChannel, ADirectReadCompletesWithTheScriptedData)
{
    ASSERT_TRUE(RK512_SetParam(kChannel, 600000, 0, 600000, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(kChannel));
    line->AwaitOurs(); // our STX
    line->Send(B({DLE_}));
    line->AwaitOurs(); // the request
    line->Send(B({DLE_}));
    line->Silence(30);
    line->Send(B({STX_}));
    line->AwaitOurs(); // our DLE
    line->Send(B(testsupport::Framed({0, 0, 0, 0, 0x12, 0x34, 0x10, 0x10, 0x56, 0x78, 0x9A})));
    int values[3] = {};
    EXPECT_EQ(RK512_DirectMultiReadData(kChannel, 0, 1, 0, 3, values, sizeof values), 0);
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0x1056); // the doubled DLE is one data byte
    EXPECT_EQ(values[2], 0x789A);
    const Bytes sent = line->Sent();
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(sent[0], STX_);
    EXPECT_EQ(sent.substr(sent.size() - 5, 3), B({DLE_, ETX_, sent[sent.size() - 3]}));
    EXPECT_EQ(sent.substr(sent.size() - 2), B({DLE_, DLE_})); // reaction set-up and final DLE
    EXPECT_TRUE(line->ScriptDone());
}

TEST_F(MemoryChannel, ASilentPartnerTimesOutOnTheLineClock)
{
    // Two attempts of ten minutes each and a link reset of ten minutes: only the line's
    // clock can let this finish within the test's time limit.
    ASSERT_TRUE(RK512_SetParam(kChannel, 600000, 0, 600000, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(kChannel));
    int values[1] = {};
    // A direct read reports the fetch's link code as 30000 + 2000 + code.
    EXPECT_EQ(RK512_DirectMultiReadData(kChannel, 0, 1, 0, 1, values, sizeof values),
              32000 + kReadCodes.dleTimeout);
    EXPECT_GE(line->NowMs(), 2u * 600000u);
    const Bytes sent = line->Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.find_first_not_of(STX_), Bytes::npos) << "only connection set-ups went out";
    EXPECT_TRUE(RK512_IsOpen(kChannel)); // reopened on the same line after the link reset
}

// A SEND the PLC starts, served by the test's own thread on a memory line: framing, the
// acknowledgements and the reaction as its own exchange.
TEST_F(MemoryPort, APlcSendIsServedOverTheLine)
{
    TV5EV512 ch;
    ch.BlockCheck = true;
    ASSERT_TRUE(ch.Served.Define(20, 4, RK512_SERVE_READ | RK512_SERVE_WRITE));
    ASSERT_TRUE(ch.Port.SetDevice(std::string("mem:") + kName));
    ASSERT_TRUE(ch.Port.Open());
    ch.ClosedByClient = false;
    line->Send(B({STX_}));
    line->AwaitOurs(); // our DLE
    line->Send(B(testsupport::Framed({0, 0, 'A', 'D', 20, 1, 0, 2, 0xFF, 0xFF, 0xAB, 0xCD, 0x10, 0x10, 0x10, 0x10})));
    line->AwaitOurs(); // our DLE for the telegram
    line->AwaitOurs(); // our STX of the reaction
    line->Send(B({DLE_}));
    line->AwaitOurs(); // the reaction
    line->Send(B({DLE_}));
    {
        std::lock_guard<std::mutex> port(ch.PortLock);
        TakePartnerTelegram(ch);
    }
    int words[4] = {};
    EXPECT_EQ(ch.Served.Read(20, 0, 4, words, sizeof words), 0);
    EXPECT_EQ(words[1], 0xABCD);
    EXPECT_EQ(words[2], 0x1010);
    RK512ServedJob job{};
    ASSERT_TRUE(ch.Served.Take(job, 0));
    EXPECT_EQ(job.Command, 'A');
    EXPECT_EQ(job.Error, 0);
    EXPECT_EQ(line->Sent(), B({DLE_, DLE_, STX_}) + B(testsupport::Framed({0, 0, 0, 0})));
    EXPECT_TRUE(line->ScriptDone());
    ch.Port.Close();
}
