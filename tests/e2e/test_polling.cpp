// The polling engine, pages and waits end to end against the simulator.
#include "../support/sim_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using s5sim::Area;
using s5sim::Fault;
using s5sim::FaultKind;
using testsupport::SimChannel;

namespace {

Fault F(FaultKind kind, uint8_t errorNumber = 0)
{
    return Fault{kind, errorNumber, {}, 0, 0};
}

constexpr unsigned kWait = 10000; // generous: waits end as soon as their condition holds

} // namespace

class Polling : public SimChannel {
protected:
    // Items can only be added while the port is closed.
    void WithClosedPort(const std::function<void()> &build)
    {
        RK512_CloseComm(ch);
        build();
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    std::vector<s5sim::LoggedJob> Reads() const
    {
        std::vector<s5sim::LoggedJob> out;
        for (const auto &j : sim->jobs())
            if (j.command == 'E')
                out.push_back(j);
        return out;
    }
};

TEST_F(Polling, TwoHundredWordsInTwoTelegrams)
{
    WithClosedPort([] {
        for (short i = 0; i < 200; ++i)
            ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, i, 1), i);
    });
    for (int i = 0; i < 200; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(0x1000 + i * 3));
    ASSERT_TRUE(RK512_DirectRead(ch, 0, 199));
    const auto reads = Reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].start, 0);
    EXPECT_EQ(reads[0].length, 128);
    EXPECT_EQ(reads[1].start, 128);
    EXPECT_EQ(reads[1].length, 72);
    for (short i = 0; i < 200; ++i) {
        ASSERT_EQ(RK512_GetValue(ch, i), 0x1000 + i * 3) << i;
        ASSERT_EQ(RK512_GetState(ch, i), 1);
    }
    // On-request items are read once; nothing is due any more.
    sim->clearJobs();
    EXPECT_TRUE(RK512_DirectRead(ch, 0, 199));
    EXPECT_TRUE(sim->jobs().empty());
}

TEST_F(Polling, GroupsAreRunsOfExactNeighbours)
{
    // 0:DW1 1:DW2 2:DW4 | 3:DW6 4:DW7(off) 5:DW8 | 6:DW9 7:DW9 | 8:MB3 9:MB4 | 10:DB11.DW5
    WithClosedPort([] {
        const short dws[] = {1, 2, 4, 6, 7, 8, 9, 9};
        for (short dw : dws)
            RK512_AddItem(ch, 0, 0, 10, dw, dw == 7 ? 0 : 2);
        RK512_AddItem(ch, 0, 3, 0, 3, 2);
        RK512_AddItem(ch, 0, 3, 0, 4, 2);
        RK512_AddItem(ch, 0, 0, 11, 5, 2);
    });
    for (int i = 0; i < 12; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(100 + i));
    sim->setByte(Area::M, 3, 0x33);
    sim->setByte(Area::M, 4, 0x44);
    sim->setWord(Area::DB, 11, 5, 0x1105);
    ASSERT_TRUE(RK512_DirectRead(ch, 0, 10));
    std::vector<std::pair<int, int>> requests; // start, length
    for (const auto &j : Reads())
        requests.emplace_back(j.start, j.length);
    const std::vector<std::pair<int, int>> expected = {{1, 2}, {4, 1}, {6, 1}, {8, 2}, {9, 1}, {3, 2}, {5, 1}};
    EXPECT_EQ(requests, expected);
    const int values[] = {101, 102, 104, 106, 0, 108, 109, 109, 0x33, 0x44, 0x1105};
    for (short i = 0; i < 11; ++i)
        EXPECT_EQ(RK512_GetValue(ch, i), values[i]) << i;
    EXPECT_EQ(RK512_GetState(ch, 4), 2); // read mode off: never read
}

TEST_F(Polling, AnItemOfAnotherPageBetweenNeighboursGetsNothing)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 0, 10, 1, 2); // 0
        RK512_AddItem(ch, 1, 0, 10, 5, 2); // 1: page 1, not polled on page 0
        RK512_AddItem(ch, 0, 0, 10, 2, 2); // 2
    });
    sim->setWord(Area::DB, 10, 1, 11);
    sim->setWord(Area::DB, 10, 2, 22);
    sim->setWord(Area::DB, 10, 5, 55);
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_WaitReadValue(ch, 2, kWait) == 22);
    EXPECT_EQ(RK512_GetValue(ch, 0), 11);
    EXPECT_EQ(RK512_GetState(ch, 1), 2);
    EXPECT_EQ(RK512_GetValue(ch, 1), 0);

    // Writes map the same way: item 1's value is never sent for DW 2.
    RK512_SetValue(ch, 1, 999);
    ASSERT_TRUE(RK512_WaitWriteValue(ch, 0, 0x0A0A, kWait));
    ASSERT_TRUE(RK512_WaitWriteValue(ch, 2, 0x0B0B, kWait));
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 0x0A0A);
    EXPECT_EQ(sim->word(Area::DB, 10, 2), 0x0B0B);
    EXPECT_EQ(sim->word(Area::DB, 10, 5), 55);
}

TEST_F(Polling, ByteAddressedWordsAreSixteenBitItems)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 8, 0, 0, 2); // MW0
        RK512_AddItem(ch, 0, 8, 0, 2, 2); // MW2
        RK512_AddItem(ch, 0, 8, 0, 4, 2); // MW4
        RK512_AddItem(ch, 0, 6, 0, 10, 2); // EW10
        RK512_AddItem(ch, 0, 7, 0, 1, 2);  // AW1 (odd address: its own group)
    });
    for (int i = 0; i < 6; ++i)
        sim->setByte(Area::M, i, static_cast<uint8_t>(0x10 + i));
    sim->setByte(Area::E, 10, 0xAB);
    sim->setByte(Area::E, 11, 0xCD);
    ASSERT_TRUE(RK512_DirectRead(ch, 0, 4));
    const auto reads = Reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].area, 'M');
    EXPECT_EQ(reads[0].start, 0);
    EXPECT_EQ(reads[0].length, 6); // bytes
    EXPECT_EQ(RK512_GetValue(ch, 0), 0x1011);
    EXPECT_EQ(RK512_GetValue(ch, 1), 0x1213);
    EXPECT_EQ(RK512_GetValue(ch, 2), 0x1415);
    EXPECT_EQ(RK512_GetValue(ch, 3), 0xABCD);

    EXPECT_EQ(RK512_SetValue(ch, 1, 0x12345), 1);
    EXPECT_EQ(RK512_GetWriteValue(ch, 1), 0x2345); // 16 bits
    EXPECT_TRUE(RK512_SetBit(ch, 2, 15));
    EXPECT_FALSE(RK512_SetBit(ch, 2, 16));
    ASSERT_TRUE(RK512_DirectWrite(ch, 0, 4));
    EXPECT_EQ(sim->byte(Area::M, 2), 0x23);
    EXPECT_EQ(sim->byte(Area::M, 3), 0x45);
    EXPECT_EQ(sim->byte(Area::M, 4), 0x94); // 0x1415 | 0x8000
    EXPECT_EQ(sim->byte(Area::M, 5), 0x15);
    EXPECT_EQ(sim->byte(Area::M, 0), 0x10); // untouched neighbour
}

TEST_F(Polling, PagesSelectWhatIsPolled)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 3, 0, 0, 2); // page 0
        RK512_AddItem(ch, 1, 3, 0, 1, 2); // page 1
        RK512_AddItem(ch, 2, 3, 0, 2, 2); // page 2
    });
    sim->setByte(Area::M, 0, 10);
    sim->setByte(Area::M, 1, 11);
    sim->setByte(Area::M, 2, 12);
    ASSERT_TRUE(RK512_SetActivePage(ch, 2));
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_WaitPageRead(ch, kWait));
    EXPECT_EQ(RK512_GetValue(ch, 2), 12);
    EXPECT_EQ(RK512_WaitReadValue(ch, 0, kWait), 10); // page 0: always polled
    EXPECT_EQ(RK512_WaitReadValue(ch, 1, 0), -1);     // page 1: not polled now
    EXPECT_EQ(RK512_GetState(ch, 1), 2);

    EXPECT_EQ(RK512_GetPageValue(ch, 2), 2);
    EXPECT_EQ(RK512_GetPageValue(ch, 3), -1);

    ASSERT_TRUE(RK512_SetActivePage(ch, 1));
    EXPECT_TRUE(RK512_WaitPageRead(ch, kWait));
    EXPECT_EQ(RK512_GetValue(ch, 1), 11);
}

TEST_F(Polling, APageWithoutItemsKeepsThePreviousSelection)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 1, 3, 0, 1, 2);
        RK512_AddItem(ch, 2, 3, 0, 2, 2);
    });
    ASSERT_TRUE(RK512_SetActivePage(ch, 2));
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_WaitPageRead(ch, kWait));
    ASSERT_TRUE(RK512_SetActivePage(ch, 5)); // no item on page 0 or 5
    sim->setByte(Area::M, 2, 42);
    sim->setByte(Area::M, 1, 41);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RK512_GetValue(ch, 1) != 42 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(RK512_GetValue(ch, 1), 42); // page 2 still polled
    EXPECT_EQ(RK512_GetValue(ch, 0), 0);  // page 1 never
}

TEST_F(Polling, WaitsSucceedAndTimeOut)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 0, 10, 0, 1); // on request
        RK512_AddItem(ch, 0, 0, 10, 1, 0); // never read
        RK512_AddItem(ch, 1, 4, 0, 3, 1);  // a timer on page 1
    });
    sim->setWord(Area::DB, 10, 0, 1234);
    sim->setWord(Area::T, 0, 3, 0x2123);
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_EQ(RK512_WaitReadValue(ch, 0, kWait), 1234);
    EXPECT_EQ(RK512_WaitReadValue(ch, 1, 50), -1); // read mode off
    EXPECT_FALSE(RK512_WaitPageRead(ch, 50));      // page 0 holds the item never read
    ASSERT_TRUE(RK512_SetActivePage(ch, 1));
    EXPECT_TRUE(RK512_WaitPageRead(ch, kWait));
    EXPECT_EQ(RK512_GetValue(ch, 2), 0x2123);

    EXPECT_TRUE(RK512_WaitWriteValue(ch, 2, 0xFFFF, kWait)); // timers: 16 bits here
    EXPECT_EQ(sim->word(Area::T, 0, 3), 0xFFFF);
    EXPECT_EQ(RK512_GetErrorValue(ch, 2), 0);
    EXPECT_TRUE(RK512_WaitPageWrite(ch, kWait));

    // A write that cannot get through times out and stays requested; it goes out later.
    for (int i = 0; i < 400; ++i)
        sim->injectFault(F(FaultKind::SilentStx));
    EXPECT_FALSE(RK512_WaitWriteValue(ch, 2, 0x0321, 300));
    EXPECT_EQ(RK512_GetState(ch, 2), 3);
    EXPECT_EQ(RK512_GetWriteValue(ch, 2), 0x0321);
    EXPECT_FALSE(RK512_WaitPageWrite(ch, 100));
    sim->clearFaults();
    EXPECT_TRUE(RK512_WaitPageWrite(ch, kWait));
    EXPECT_EQ(sim->word(Area::T, 0, 3), 0x0321);
    EXPECT_EQ(RK512_GetState(ch, 2), 4);
}

TEST_F(Polling, LinkFailuresAndPlcErrorsReachTheItems)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 0, 10, 0, 1);
        RK512_AddItem(ch, 0, 0, 10, 1, 1);
    });
    // A failed read: Error 2, the items stay requested.
    sim->injectFault(F(FaultKind::SilentStx));
    sim->injectFault(F(FaultKind::SilentStx));
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 1));
    EXPECT_EQ(RK512_GetErrorValue(ch, 0), 2);
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 2);
    EXPECT_EQ(RK512_GetState(ch, 0), 2);
    EXPECT_EQ(RK512_ErrorCode(ch), 0); // the pass resets it; the failure shows here:
    EXPECT_EQ(RK512_LastErrorCode(ch), 2061);

    // A read refused by the PLC without data still tells the items.
    sim->injectFault(F(FaultKind::PlcError, 0x0A));
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 1));
    EXPECT_EQ(RK512_GetErrorValue(ch, 0), 2510);

    // A failed write: Error 3, still requested, sent again next time.
    RK512_SetValue(ch, 0, 7);
    RK512_SetValue(ch, 1, 8);
    sim->injectFault(F(FaultKind::SilentStx));
    sim->injectFault(F(FaultKind::SilentStx));
    EXPECT_FALSE(RK512_DirectWrite(ch, 0, 1));
    EXPECT_EQ(RK512_GetState(ch, 0), 3);
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 3);
    EXPECT_TRUE(RK512_DirectWrite(ch, 0, 1));
    EXPECT_EQ(sim->word(Area::DB, 10, 0), 7);
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 8);
    EXPECT_EQ(RK512_GetState(ch, 1), 4);

    // A write acknowledged with a PLC error number: done, with the error, and the value
    // the PLC refused does not become the item's value.
    RK512_SetValue(ch, 0, 9);
    sim->injectFault(F(FaultKind::PlcError, 5));
    EXPECT_FALSE(RK512_DirectWrite(ch, 0, 0));
    EXPECT_EQ(RK512_GetState(ch, 0), 4);
    EXPECT_EQ(RK512_GetErrorValue(ch, 0), 3505);
    EXPECT_EQ(RK512_GetReadValue(ch, 0), 7);
    EXPECT_EQ(sim->word(Area::DB, 10, 0), 7);
}

TEST_F(Polling, PeripheryItemsReportRefusalsAndShortAnswers)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 9, 0, 0, 1); // PE 0 and PE 2: one group
        RK512_AddItem(ch, 0, 9, 0, 2, 1);
    });
    sim->setByte(Area::PE, 2, 0x12);
    sim->setByte(Area::PE, 3, 0x34);
    ASSERT_TRUE(RK512_DirectRead(ch, 0, 1));
    EXPECT_EQ(RK512_GetReadValue(ch, 1), 0x1234);
    EXPECT_EQ(RK512_GetState(ch, 1), 1);

    RK512_SetState(ch, 0, 2);
    RK512_SetState(ch, 1, 2);
    sim->injectFault(F(FaultKind::PlcError, 3));
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 1));
    EXPECT_EQ(RK512_GetErrorValue(ch, 0), 2503);
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 2503);
    EXPECT_EQ(RK512_GetState(ch, 1), 2); // no fresh value
    EXPECT_EQ(RK512_LastErrorCode(ch), 2503);

    sim->injectFault(Fault{FaultKind::ShortData, 0, {}, 0, 1});
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 1));
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 2);
    EXPECT_EQ(RK512_GetState(ch, 1), 2);
    EXPECT_EQ(RK512_LastErrorCode(ch), 2018);
}

TEST_F(Polling, ItemsPastWord255AreReadAndWritten)
{
    WithClosedPort([] {
        for (short w = 250; w <= 260; ++w)
            RK512_AddItem(ch, 0, 0, 10, w, 1);
    });
    for (int w = 250; w <= 260; ++w)
        sim->setWord(Area::DB, 10, w, static_cast<uint16_t>(w));
    ASSERT_TRUE(RK512_DirectRead(ch, 0, 10));
    for (short i = 0; i <= 10; ++i)
        EXPECT_EQ(RK512_GetReadValue(ch, i), 250 + i);
    for (short i = 0; i <= 10; ++i)
        RK512_SetValue(ch, i, 0x2000 + i);
    ASSERT_TRUE(RK512_DirectWrite(ch, 0, 10));
    for (int w = 250; w <= 260; ++w)
        EXPECT_EQ(sim->word(Area::DB, 10, w), 0x2000 + w - 250);
    const auto jobs = sim->jobs();
    ASSERT_EQ(jobs.size(), 2u); // one telegram each way
    EXPECT_EQ(jobs[1].start, 250);
    EXPECT_EQ(jobs[1].length, 11);
}

TEST_F(Polling, ActivePageMinusOneStillPollsPageZero)
{
    RK512_CloseComm(ch);
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(ch, &p));
    p.ActivePage = -1;
    ASSERT_TRUE(RK512_SetCommParam(ch, p));
    RK512_AddItem(ch, 0, 0, 10, 4, 2);
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->setWord(Area::DB, 10, 4, 4321);
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_EQ(RK512_WaitReadValue(ch, 0, kWait), 4321);
}

TEST_F(Polling, AReopenedPortNeverPollsTheOldTablesPositions)
{
    WithClosedPort([] {
        RK512_SetActivePage(ch, 1);
        for (short w = 0; w < 3; ++w)
            RK512_AddItem(ch, 1, 0, 10, w, 2);
    });
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(RK512_WaitPageRead(ch, kWait));
    RK512_CloseComm(ch);
    // A new table with nothing on the active page: nothing is polled.
    RK512_ClearItems(ch);
    RK512_AddItem(ch, 2, 0, 20, 0, 2);
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->clearJobs();
    ASSERT_TRUE(RK512_StartPolling(ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // several idle cycles
    EXPECT_TRUE(sim->jobs().empty());
}

TEST_F(Polling, AConfirmedWriteBecomesTheItemsValue)
{
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 0, 10, 0, 2); // cyclic
        RK512_AddItem(ch, 0, 0, 10, 1, 1); // on request
    });
    RK512_SetValue(ch, 0, 0x1234);
    RK512_SetValue(ch, 1, 0x0077);
    ASSERT_TRUE(RK512_DirectWrite(ch, 0, 1));
    EXPECT_TRUE(Reads().empty()); // no read pass has run
    for (short i : {0, 1}) {
        EXPECT_EQ(RK512_GetState(ch, i), 4);
        EXPECT_EQ(RK512_GetReadValue(ch, i), i == 0 ? 0x1234 : 0x0077) << i;
        EXPECT_EQ(RK512_GetValue(ch, i), i == 0 ? 0x1234 : 0x0077) << i;
    }
}

TEST_F(Polling, APartnerWhoseDleCameTooLateIsReachedAgain)
{
    // The partner's DLE to an STX came after the requester had given up on it: the partner
    // now receives a telegram that never comes. The channel's attempts follow each other
    // within its time-out and link reset (200 + 300 ms, as a gateway sets them); the partner
    // must end that reception after its character delay time, so that the channel comes back
    // on line and its reads and writes go through.
    WithClosedPort([this] {
        ASSERT_TRUE(RK512_SetParam(ch, 200, 0, 300, 2, true, false));
        RK512_AddItem(ch, 0, 0, 10, 0, 2); // cyclic
        RK512_AddItem(ch, 0, 0, 10, 1, 1); // on request, for the write
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        const uint8_t stx = 0x02;
        ASSERT_EQ(::write(fd, &stx, 1), 1);
        pollfd p{fd, POLLIN, 0};
        uint8_t dle = 0;
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        ASSERT_EQ(::read(fd, &dle, 1), 1);
        ASSERT_EQ(dle, 0x10);
        ::close(fd); // the DLE nobody waited for
    });
    sim->setWord(Area::DB, 10, 0, 0x4242);
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_EQ(RK512_WaitReadValue(ch, 0, kWait), 0x4242);
    EXPECT_TRUE(RK512_IsOnLine(ch));
    ASSERT_TRUE(RK512_WaitWriteValue(ch, 1, 0x0077, kWait));
    EXPECT_EQ(RK512_GetState(ch, 1), 4);
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 0);
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 0x0077);
}

TEST_F(Polling, DirectItemTransfersAreRefusedWhilePollingAndOnBadRanges)
{
    WithClosedPort([] { RK512_AddItem(ch, 0, 0, 10, 0, 2); });
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 1));
    EXPECT_FALSE(RK512_DirectRead(ch, 1, 0));
    EXPECT_FALSE(RK512_DirectRead(ch, -1, 0));
    EXPECT_TRUE(RK512_DirectWrite(ch, 0, 0)); // nothing to write: true, nothing sent
    EXPECT_TRUE(sim->jobs().empty());
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_FALSE(RK512_StartPolling(ch));
    EXPECT_FALSE(RK512_DirectRead(ch, 0, 0));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_EQ(RK512_AddItem(ch, 0, 0, 10, 1, 2), -1);
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 10002);
    EXPECT_TRUE(RK512_IsStarted(ch));
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_FALSE(RK512_StopPolling(ch));
    EXPECT_FALSE(RK512_IsStarted(ch));
}

TEST_F(Polling, StopAndCloseDuringALongExchange)
{
    WithClosedPort([] { RK512_AddItem(ch, 0, 0, 10, 0, 2); });
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_GE(RK512_WaitReadValue(ch, 0, kWait), 0);
    sim->injectFault(Fault{FaultKind::Delay, 0, {}, 150, 0});
    ASSERT_TRUE(sim->waitForJobs(sim->jobs().size() + 1, kWait));
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_FALSE(RK512_IsStarted(ch));
    // The line is free at once afterwards.
    sim->clearFaults();
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);

    ASSERT_TRUE(RK512_StartPolling(ch));
    sim->injectFault(Fault{FaultKind::Delay, 0, {}, 150, 0});
    ASSERT_TRUE(sim->waitForJobs(sim->jobs().size() + 1, kWait));
    EXPECT_TRUE(RK512_CloseComm(ch)); // stops polling first
    EXPECT_FALSE(RK512_IsStarted(ch));
    EXPECT_FALSE(RK512_IsOpen(ch));
}

TEST_F(Polling, IdleOnRequestChannelWakesForRequests)
{
    WithClosedPort([] { RK512_AddItem(ch, 0, 3, 0, 9, 1); });
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_WaitPageRead(ch, kWait));
    sim->clearJobs();
    sim->setByte(Area::M, 9, 99);
    EXPECT_EQ(RK512_WaitReadValue(ch, 0, kWait), 99);
    EXPECT_TRUE(RK512_WaitWriteValue(ch, 0, 0x1FF, kWait));
    EXPECT_EQ(sim->byte(Area::M, 9), 0xFF);
}

// Several clients set values, bits and masks and wait while polling runs; afterwards every
// value a client wrote is in the PLC.
TEST_F(Polling, ConcurrentClientsLoseNoWrite)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 8;
    WithClosedPort([] {
        for (short i = 0; i < kThreads * kPerThread; ++i)
            RK512_AddItem(ch, 0, 0, 20, i, i % 2 ? 2 : 1);
        RK512_AddItem(ch, 0, 3, 0, 0, 2); // a flag byte read cyclically alongside
    });
    ASSERT_TRUE(RK512_StartPolling(ch));
    std::vector<std::vector<int>> last(kThreads, std::vector<int>(kPerThread, 0));
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([t, &last] {
            for (int round = 0; round < 40; ++round) {
                for (int k = 0; k < kPerThread; ++k) {
                    const short idx = static_cast<short>(t * kPerThread + k);
                    int v = (t << 12) | (round << 4) | k;
                    switch ((round + k) % 4) {
                    case 0: RK512_SetValue(ch, idx, v); break;
                    case 1:
                        RK512_SetAndMask(ch, idx, 0);
                        RK512_SetOrMask(ch, idx, v);
                        break;
                    case 2:
                        RK512_WaitWriteValue(ch, idx, v, 0);
                        break;
                    default:
                        RK512_SetValue(ch, idx, v & ~1);
                        RK512_SetBit(ch, idx, 0);
                        if (!(v & 1))
                            RK512_ResetBit(ch, idx, 0);
                    }
                    last[static_cast<size_t>(t)][static_cast<size_t>(k)] = v;
                    (void)RK512_GetValue(ch, idx);
                    (void)RK512_GetBit(ch, idx, 3);
                }
                if (round % 10 == 0)
                    RK512_WaitPageWrite(ch, kWait);
            }
        });
    }
    for (auto &c : clients)
        c.join();
    ASSERT_TRUE(RK512_WaitPageWrite(ch, kWait));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kPerThread; ++k)
            EXPECT_EQ(sim->word(Area::DB, 20, t * kPerThread + k), last[static_cast<size_t>(t)][static_cast<size_t>(k)])
                << t << "/" << k;
    EXPECT_TRUE(RK512_StopPolling(ch));
}

TEST_F(Polling, StartAndStopWhileClientsKeepRequesting)
{
    // A stop breaks off the exchange under way and may leave the partner in the middle of
    // receiving a telegram. A real partner gives up on a telegram after its character delay
    // time (220 ms for 3964R), shorter than the library's time-out; so does this one, or
    // every new STX within its time-out would only extend the broken telegram.
    simOptions.charTimeoutMs = 120;
    Reopen(true);
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 0, 10, 0, 1);
        RK512_AddItem(ch, 0, 3, 0, 0, 1);
    });
    std::atomic<bool> done{false};
    std::thread client([&] {
        int v = 0;
        while (!done) {
            RK512_SetValue(ch, 0, ++v & 0xFFFF);
            RK512_SetBit(ch, 1, v & 7);
            RK512_WaitReadValue(ch, 1, 0);
            RK512_SetActivePage(ch, 0);
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(RK512_StartPolling(ch));
        EXPECT_TRUE(RK512_StopPolling(ch));
    }
    done = true;
    client.join();
    ASSERT_TRUE(RK512_StartPolling(ch));
    EXPECT_TRUE(RK512_WaitPageWrite(ch, kWait));
    EXPECT_EQ(sim->word(Area::DB, 10, 0), RK512_GetWriteValue(ch, 0));
    // What the partner still sent of a broken-off exchange never met the next job.
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

// A read the PLC refuses (a missing data block) is asked for again only after a pause,
// while its neighbours poll every cycle; once the block is there it comes back by itself.
TEST_F(Polling, ARefusedItemIsBackedOffAndComesBackByItself)
{
    EXPECT_EQ(RK512_PollCycles(-1), -1);
    sim->setBlockExists(20, false);
    WithClosedPort([] {
        RK512_AddItem(ch, 0, 0, 10, 0, 2);
        RK512_AddItem(ch, 0, 0, 20, 0, 2);
    });
    auto readsOf = [&](uint8_t db) {
        int n = 0;
        for (const auto &j : Reads())
            n += j.db == db;
        return n;
    };
    auto waitCycles = [&](int more) {
        const int first = RK512_PollCycles(ch);
        for (int i = 0; i < 1000 && RK512_PollCycles(ch) - first < more; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return RK512_PollCycles(ch) - first >= more;
    };
    sim->clearJobs();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(waitCycles(20));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 2510);
    EXPECT_EQ(RK512_GetState(ch, 1), 2); // never read: still requested
    EXPECT_EQ(RK512_GetState(ch, 0), 1);
    EXPECT_GE(readsOf(10), 20);
    // Once, then at most once a second (1 s, 2 s, ...).
    EXPECT_GE(readsOf(20), 1);
    EXPECT_LE(readsOf(20), 1 + ms.count() / 1000) << ms.count() << " ms";

    sim->setBlockExists(20, true);
    sim->setWord(Area::DB, 20, 0, 0x4321);
    EXPECT_EQ(RK512_WaitReadValue(ch, 1, kWait), 0x4321);
    EXPECT_EQ(RK512_GetErrorValue(ch, 1), 0);
    // Back at full rate: read in every cycle again.
    sim->clearJobs();
    ASSERT_TRUE(waitCycles(10));
    EXPECT_GE(readsOf(20), 8);
    ASSERT_TRUE(RK512_StopPolling(ch));
}

// The link's counters: a job good at once, one NAKed, one whose attempts all time out (and
// the link reset after them), each counted once; a bad channel or record is refused.
TEST_F(Polling, LinkCountersCountEveryJobAndWhatItsAttemptsMet)
{
    WithClosedPort([] { RK512_AddItem(ch, 0, 0, 10, 0, 1); });
    RK512LinkCounters before{}, after{};
    RK512JobDurations tookBefore{}, took{};
    ASSERT_TRUE(RK512_GetLinkCounters(ch, &before, sizeof before));
    ASSERT_TRUE(RK512_GetJobDurations(ch, &tookBefore, sizeof tookBefore));
    EXPECT_EQ(before.Reserved[0] | before.Reserved[1], 0u);
    const auto read = [] { // a direct read asks for the items in state 2
        RK512_SetState(ch, 0, 2);
        return RK512_DirectRead(ch, 0, 0);
    };
    EXPECT_TRUE(read());
    sim->injectFault(F(FaultKind::NakRequest));
    EXPECT_FALSE(read());
    sim->injectFault(F(FaultKind::SilentStx));
    sim->injectFault(F(FaultKind::SilentStx));
    EXPECT_FALSE(read());
    ASSERT_TRUE(RK512_GetLinkCounters(ch, &after, sizeof after));
    EXPECT_EQ(after.Jobs - before.Jobs, 3u);
    EXPECT_EQ(after.JobsFailed - before.JobsFailed, 2u);
    EXPECT_EQ(after.Attempts - before.Attempts, 4u);
    EXPECT_EQ(after.Naks - before.Naks, 1u);
    EXPECT_EQ(after.Timeouts - before.Timeouts, 2u);
    EXPECT_EQ(after.LinkResets - before.LinkResets, 1u);
    // Their durations: the two quick ones within 250 ms, the one of two time-outs (2 x 200 ms
    // and the reset) longer.
    ASSERT_TRUE(RK512_GetJobDurations(ch, &took, sizeof took));
    uint32_t quick = 0, slow = 0;
    for (int k = 0; k < 12; ++k)
        (k <= 5 ? quick : slow) += took.Count[k] - tookBefore.Count[k];
    EXPECT_EQ(quick, 2u);
    EXPECT_EQ(slow, 1u);
    EXPECT_GE(took.TotalMicroseconds - tookBefore.TotalMicroseconds, 400000u);
    EXPECT_EQ(took.Reserved[0] | took.Reserved[1], 0u);
    EXPECT_FALSE(RK512_GetJobDurations(-1, &took, sizeof took));
    EXPECT_FALSE(RK512_GetJobDurations(ch, nullptr, sizeof took));
    EXPECT_FALSE(RK512_GetJobDurations(ch, &took, sizeof took - 1));

    EXPECT_FALSE(RK512_GetLinkCounters(-1, &after, sizeof after));
    EXPECT_FALSE(RK512_GetLinkCounters(ch, nullptr, sizeof after));
    EXPECT_FALSE(RK512_GetLinkCounters(ch, &after, sizeof after - 1));
}
