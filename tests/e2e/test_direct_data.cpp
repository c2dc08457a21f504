// The protocol engine end to end: the library's C API against the simulator over a pty.
#include "../support/sim_channel.h"

#include <chrono>
#include <random>
#include <thread>

using s5sim::Area;
using s5sim::Fault;
using s5sim::FaultKind;
using testsupport::SimChannel;

namespace {

std::vector<uint8_t> V(std::initializer_list<uint8_t> l) { return std::vector<uint8_t>(l); }

Fault F(FaultKind kind, uint8_t errorNumber = 0, std::vector<uint8_t> bytes = {}, uint32_t count = 0)
{
    return Fault{kind, errorNumber, std::move(bytes), 0, count};
}

uint8_t Xor(const std::vector<uint8_t> &v)
{
    uint8_t x = 0;
    for (uint8_t b : v)
        x ^= b;
    return x;
}

// A reaction telegram with a correct block check over `body` + DLE ETX.
std::vector<uint8_t> Reaction(std::vector<uint8_t> body)
{
    body.push_back(0x10);
    body.push_back(0x03);
    body.push_back(Xor(body));
    return body;
}

} // namespace

using DirectData = SimChannel;

TEST_F(DirectData, TelegramsAreByteExact)
{
    sim->setWord(Area::DB, 10, 0, 0x0102);
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
    EXPECT_EQ(v, 0x0102);
    ASSERT_EQ(RK512_DirectWriteData(ch, 0, 10, 0, 0x1234), 0);
    sim->setWord(Area::DB, 16, 0, 7);
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 16, 0, &v), 0);
    EXPECT_EQ(v, 7);
    const auto jobs = sim->jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].raw, V({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF9}));
    EXPECT_EQ(jobs[1].raw, V({0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x12, 0x34, 0x10, 0x03, 0xDB}));
    EXPECT_EQ(jobs[2].raw, V({0x00, 0x00, 0x45, 0x44, 0x10, 0x10, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF3}));
    EXPECT_EQ(sim->word(Area::DB, 10, 0), 0x1234);
    EXPECT_TRUE(RK512_IsOnLine(ch));
    EXPECT_EQ(RK512_ErrorCode(ch), 0);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

TEST_F(DirectData, ValuesOfEveryAreaBothWays)
{
    sim->setWord(Area::DB, 10, 5, 0x1010); // DLE bytes in the reaction
    sim->setByte(Area::M, 7, 0xFF);
    sim->setByte(Area::E, 0, 0x12);
    sim->setByte(Area::E, 1, 0x34);
    sim->setByte(Area::E, 2, 0x10);
    sim->setByte(Area::E, 3, 0x03);
    sim->setWord(Area::T, 0, 3, 0x2123);
    sim->setWord(Area::Z, 0, 4, 0x0999);
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 5, &v), 0);
    EXPECT_EQ(v, 0x1010);
    ASSERT_EQ(RK512_DirectReadData(ch, 3, 0, 7, &v), 0);
    EXPECT_EQ(v, 255);
    ASSERT_EQ(RK512_DirectReadData(ch, 4, 0, 3, &v), 0);
    EXPECT_EQ(v, 0x2123);
    ASSERT_EQ(RK512_DirectReadData(ch, 5, 0, 4, &v), 0);
    EXPECT_EQ(v, 0x0999);

    int words[2] = {-1, -1};
    sim->clearJobs();
    ASSERT_EQ(RK512_DirectMultiReadData(ch, 6, 0, 0, 2, words, sizeof words), 0);
    EXPECT_EQ(words[0], 0x1234); // input word 0
    EXPECT_EQ(words[1], 0x1003); // input word 2
    ASSERT_EQ(sim->jobs().size(), 1u);
    EXPECT_EQ(sim->jobs()[0].area, 'E');
    EXPECT_EQ(sim->jobs()[0].length, 4); // bytes

    sim->clearJobs();
    ASSERT_EQ(RK512_DirectWriteData(ch, 0, 10, 3, 0x10FF), 0);
    EXPECT_EQ(sim->jobs()[0].payload, V({0x10, 0xFF}));
    EXPECT_EQ(sim->word(Area::DB, 10, 3), 0x10FF);

    const int bytes[3] = {1, 0x10, 0x1FF};
    ASSERT_EQ(RK512_DirectMultiWriteData(ch, 3, 0, 20, 3, bytes, sizeof bytes), 0);
    EXPECT_EQ(sim->byte(Area::M, 20), 1);
    EXPECT_EQ(sim->byte(Area::M, 21), 0x10);
    EXPECT_EQ(sim->byte(Area::M, 22), 0xFF); // low byte only
    const int aw[2] = {0xABCD, 0x0102};
    ASSERT_EQ(RK512_DirectMultiWriteData(ch, 7, 0, 4, 2, aw, sizeof aw), 0);
    EXPECT_EQ(sim->byte(Area::A, 4), 0xAB);
    EXPECT_EQ(sim->byte(Area::A, 7), 0x02);

    int many[40] = {};
    for (int i = 0; i < 40; ++i)
        sim->setWord(Area::DB, 20, i, static_cast<uint16_t>(1000 + i));
    ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 20, 0, 40, many, sizeof many), 0);
    EXPECT_EQ(many[0], 1000);
    EXPECT_EQ(many[39], 1039);
}

TEST_F(DirectData, RefusalsBeforeAnythingIsSent)
{
    int v = 5;
    int arr[4] = {1, 2, 3, 4};
    const std::vector<int> many(128, 1);
    const std::vector<int> dles(255, 0x1010);
    struct Case {
        int result, expected;
    };
    const Case cases[] = {
        {RK512_DirectReadData(ch, 11, 1, 0, &v), 10003},
        {RK512_DirectReadData(ch, 0, 256, 0, &v), 10004},
        {RK512_DirectReadData(ch, 0, 10, 300, &v), 12008}, // DW 300 would read DW 44
        {RK512_DirectReadData(ch, 0, 10, -1, &v), 12008},
        {RK512_DirectReadData(ch, 0, 10, 0, nullptr), 10007},
        {RK512_DirectWriteData(ch, 0, 10, 300, 1), 23108},
        {RK512_DirectMultiReadData(ch, 0, 10, 256, 2, arr, 16), 32008}, // start beyond 8 bits
        {RK512_DirectMultiReadData(ch, 0, 10, 0, 0, arr, 16), 30005},
        {RK512_DirectMultiReadData(ch, 0, 10, -1, 2, arr, 16), 30005},
        {RK512_DirectMultiReadData(ch, 0, 10, 0, 2, nullptr, 16), 30007},
        {RK512_DirectMultiWriteData(ch, 3, 256, 0, 1, arr, 16), 40003},
        {RK512_DirectMultiWriteData(ch, 0, 10, 0, 1, arr, 16), 40004},
        {RK512_DirectMultiWriteData(ch, 3, 0, 0, 4, arr, 12), 40006},
        {RK512_DirectMultiWriteData(ch, 3, 0, 0, 4, nullptr, 16), 40006},
        {RK512_DirectMultiWriteData(ch, 8, 0, 0, 128, many.data(), 4 * 128), 43108}, // 256 bytes
        // 255 timer words of DLE DLE: the telegram cannot fit the port's write buffer.
        {RK512_DirectMultiWriteData(ch, 4, 0, 0, 255, dles.data(), 4 * 255), 43108},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, c.expected);
    EXPECT_TRUE(sim->jobs().empty());
    EXPECT_TRUE(sim->rawReceived().empty());
    EXPECT_EQ(v, 5);
    EXPECT_EQ(RK512_LastErrorCode(ch), 3108);

    // A too small array for a multi read is found after the exchange; the array stays.
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, 4, arr, 12), 30007);
    EXPECT_EQ(sim->jobs().size(), 1u);
    EXPECT_EQ(arr[0], 1);

    EXPECT_EQ(RK512_DirectReadData(256, 0, 10, 0, &v), -1);
    RK512_CloseComm(ch);
    const int before = RK512_ErrorCount(ch);
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 10001);
    EXPECT_EQ(RK512_DirectWriteData(ch, 0, 10, 0, 1), 20001);
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 0, 1, arr, 16), 30001);
    EXPECT_EQ(RK512_DirectMultiWriteData(ch, 3, 0, 0, 1, arr, 16), 40001);
    EXPECT_EQ(RK512_ErrorCount(ch), before + 4);
    EXPECT_GE(RK512_ElapsedTime(ch), 0);
}

// One row per failure a partner can provoke: the faults queued, the call, and what the
// library must report.
struct FailureCase {
    const char *name;
    std::vector<Fault> faults;
    bool write;
    int expected;
    bool online;
    size_t jobs;      // request telegrams the simulator saw
    int errorCount;   // failed attempts (+1 for the direct call's own failure)
};

class LinkFailures : public SimChannel, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LinkFailures, ReportTheirCodes)
{
    const FailureCase &c = GetParam();
    if (c.name == std::string("MissingBlock"))
        sim->setBlockExists(10, false);
    for (const auto &f : c.faults)
        sim->injectFault(f);
    // A telegram of the simulator's own goes out as soon as it is queued; give it the
    // head start a partner that sends first has (bounded).
    for (int i = 0; i < 2000 && sim->pendingFaults() > 0 && c.faults[0].kind == FaultKind::SendFirst; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int v = -7;
    const int r = c.write ? RK512_DirectWriteData(ch, 0, 10, 0, 0x55) : RK512_DirectReadData(ch, 0, 10, 0, &v);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(RK512_ErrorCode(ch), c.expected);
    EXPECT_EQ(RK512_IsOnLine(ch), c.online);
    EXPECT_EQ(sim->jobs().size(), c.jobs);
    EXPECT_EQ(RK512_ErrorCount(ch), c.errorCount);
    EXPECT_TRUE(RK512_IsOpen(ch)); // a link reset reopens the port
    if (!c.write && c.expected != 0) {
        EXPECT_EQ(v, -7);
    }
    // The link works again afterwards.
    sim->clearFaults();
    sim->setBlockExists(10, true);
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
}

const Fault kSilentStx{FaultKind::SilentStx, 0, {}, 0, 0};
const Fault kNakStx{FaultKind::NakStx, 0, {}, 0, 0};
const Fault kWrongBcc{FaultKind::WrongBcc, 0, {}, 0, 0};
const Fault kSilentReaction{FaultKind::SilentReaction, 0, {}, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Protocol, LinkFailures,
    ::testing::Values(
        FailureCase{"NoDleAfterStx", {kSilentStx, kSilentStx}, false, 12061, false, 0, 3},
        FailureCase{"NakAfterStx", {kNakStx, kNakStx}, false, 12061, false, 0, 3},
        FailureCase{"NakToRequest", {F(FaultKind::NakRequest)}, false, 12042, false, 1, 2},
        FailureCase{"NoAckToRequest", {F(FaultKind::SilentRequest), F(FaultKind::SilentRequest)}, false, 12041,
                    false, 2, 3},
        FailureCase{"MissingBlock", {}, false, 12510, false, 1, 2},
        FailureCase{"WrongBccTwice", {kWrongBcc, kWrongBcc}, false, 12002, false, 2, 3},
        FailureCase{"ExtraData", {F(FaultKind::ExtraData, 0, {}, 2)}, false, 12018, false, 1, 2},
        FailureCase{"ShortData", {F(FaultKind::ShortData, 0, {}, 1)}, false, 12018, false, 1, 2},
        FailureCase{"NakInsteadOfReaction", {F(FaultKind::NakReaction)}, false, 12092, false, 1, 2},
        FailureCase{"DoubledDlesOnly",
                    {F(FaultKind::RawReaction, 0, Reaction({0x10, 0x10, 0x10, 0x10})),
                     F(FaultKind::RawReaction, 0, Reaction({0x10, 0x10, 0x10, 0x10}))},
                    false, 12022, false, 2, 3},
        // Un-doubled to three bytes: no room for the error number.
        FailureCase{"ThreeByteReaction",
                    {F(FaultKind::RawReaction, 0, Reaction({0, 0, 0x10, 0x10})),
                     F(FaultKind::RawReaction, 0, Reaction({0, 0, 0x10, 0x10}))},
                    false, 12022, false, 2, 3},
        FailureCase{"GarbageForDle", {F(FaultKind::Garbage, 0, {0x41, 0x42}), F(FaultKind::Garbage, 0, {0x41})},
                    false, 12061, false, 0, 3},
        FailureCase{"RecoveredReadConfirms", {kSilentReaction}, false, 0, true, 3, 1},
        // The confirmation run is judged by its own answer, not by the run before it.
        FailureCase{"ConfirmationRunWithAShortAnswer",
                    {kSilentReaction, F(FaultKind::Delay), F(FaultKind::ShortData, 0, {}, 1)},
                    false, 12018, false, 3, 3},
        FailureCase{"PartnerSendsFirst", {F(FaultKind::SendFirst)}, false, 0, true, 1, 0},
        FailureCase{"WritePlcError", {F(FaultKind::PlcError, 5)}, true, 23505, false, 1, 2},
        FailureCase{"WriteNak", {F(FaultKind::NakRequest)}, true, 23142, false, 1, 2},
        FailureCase{"WriteShortReaction",
                    {F(FaultKind::RawReaction, 0, Reaction({0, 0x10, 0x10, 0})),
                     F(FaultKind::RawReaction, 0, Reaction({0, 0x10, 0x10, 0}))},
                    true, 23102, false, 2, 3},
        FailureCase{"WriteNoReaction", {kSilentReaction, kSilentReaction}, true, 23191, false, 2, 3},
        FailureCase{"RecoveredWriteIsSentThreeTimes", {kSilentReaction}, true, 0, true, 3, 1}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(DirectData, LinkResetSendsDleNakAndReopens)
{
    sim->injectFault(kWrongBcc);
    sim->injectFault(kWrongBcc);
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 12002);
    EXPECT_EQ(sim->nakCount(), 2u); // before each link reset
    EXPECT_EQ(RK512_LastErrorCode(ch), 2002);
    EXPECT_TRUE(RK512_IsOpen(ch));
}

TEST_F(DirectData, PlcErrorOnRead)
{
    sim->injectFault(F(FaultKind::PlcError, 4));
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 12504);
    EXPECT_EQ(RK512_LastErrorCode(ch), 2504);
}

TEST_F(DirectData, PeripheryPreRead)
{
    Reopen(true, true);
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 1, 0, 0, &v), 0);
    ASSERT_EQ(RK512_DirectReadData(ch, 3, 0, 0, &v), 0);
    auto jobs = sim->jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].area, 'P');
    EXPECT_EQ(jobs[1].area, 'E');
    EXPECT_EQ(jobs[2].area, 'M');
    // A refused pre-read is not reported.
    sim->clearJobs();
    sim->injectFault(F(FaultKind::PlcError, 3));
    sim->setByte(Area::A, 2, 0x42);
    ASSERT_EQ(RK512_DirectReadData(ch, 2, 0, 2, &v), 0);
    EXPECT_EQ(v, 0x42);
    jobs = sim->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].area, 'P');
}

TEST_F(DirectData, PeripheryReadsReportRefusalsAndShortAnswers)
{
    // Only the pre-read in front of an input or output read ignores the PLC's answer; a
    // periphery read asked for in its own right reports it like any other.
    sim->setByte(Area::PE, 4, 0x12);
    sim->setByte(Area::PE, 5, 0x34);
    int v = -7;
    ASSERT_EQ(RK512_DirectReadData(ch, 9, 0, 4, &v), 0);
    EXPECT_EQ(v, 0x1234);
    sim->injectFault(F(FaultKind::PlcError, 3));
    EXPECT_EQ(RK512_DirectReadData(ch, 9, 0, 4, &v), 12503);
    EXPECT_EQ(RK512_LastErrorCode(ch), 2503);
    sim->injectFault(F(FaultKind::ShortData, 0, {}, 1));
    EXPECT_EQ(RK512_DirectReadData(ch, 10, 0, 4, &v), 12018);
    EXPECT_EQ(RK512_LastErrorCode(ch), 2018);
    EXPECT_EQ(v, 0x1234);
}

TEST_F(DirectData, RangesMayRunPastOperand255)
{
    // Only the start, the block and the length travel in the header. Words of a data block
    // are written with the multi write's sibling, the polled item write (see the polling
    // tests); here the multi read, against a block filled beyond word 255.
    for (int i = 250; i <= 260; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(0x1000 + i));
    std::vector<int> out(11, -1);
    ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 10, 250, 11, out.data(), 4 * 11), 0);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(out[static_cast<size_t>(i)], 0x1000 + 250 + i);
    EXPECT_EQ(sim->jobs()[0].start, 250);
    EXPECT_EQ(sim->jobs()[0].length, 11);
    int v = -1;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 256, &v), 12008); // no 8-bit start address
    EXPECT_EQ(sim->jobs().size(), 1u);
}

TEST_F(DirectData, WithoutBlockCheck)
{
    Reopen(false);
    sim->setWord(Area::DB, 10, 1, 0xBEEF);
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 1, &v), 0);
    EXPECT_EQ(v, 0xBEEF);
    ASSERT_EQ(RK512_DirectWriteData(ch, 0, 10, 2, 0x1003), 0);
    EXPECT_EQ(sim->word(Area::DB, 10, 2), 0x1003);
    EXPECT_EQ(sim->jobs()[0].raw, V({0x00, 0x00, 0x45, 0x44, 0x0A, 0x01, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03}));
}

TEST_F(DirectData, AttemptsZeroMeansOneAttempt)
{
    Reopen(true, false, 0);
    sim->injectFault(kSilentStx);
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 12061);
    EXPECT_EQ(RK512_ErrorCount(ch), 2); // one attempt + the direct call
}

// Random and mutated reaction telegrams: the library never crashes, never hangs past its
// time-outs, and reports a code for each.
TEST_F(DirectData, FuzzedReactions)
{
    std::mt19937 rng(20261215);
    const std::vector<uint8_t> good = Reaction({0, 0, 0, 0, 0x12, 0x34});
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> bytes;
        switch (i % 3) {
        case 0: { // random bytes, often ending like a telegram
            const size_t n = rng() % 24;
            for (size_t k = 0; k < n; ++k)
                bytes.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? 0x10 : rng()));
            if (rng() % 2)
                bytes = Reaction(bytes);
            break;
        }
        case 1: { // the good answer with a few bytes changed
            bytes = good;
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < flips; ++f)
                bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
            break;
        }
        default: // truncated
            bytes.assign(good.begin(), good.begin() + static_cast<long>(rng() % good.size()));
        }
        sim->clearFaults();
        sim->injectFault(F(FaultKind::RawReaction, 0, bytes));
        sim->injectFault(F(FaultKind::RawReaction, 0, bytes));
        int v = 0;
        const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
        EXPECT_TRUE(r == 0 || (r > 10000 && r < 13000)) << r << " after " << ::testing::PrintToString(bytes);
        EXPECT_TRUE(RK512_IsOpen(ch));
    }
    sim->clearFaults();
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
}

TEST_F(DirectData, NegativeTimeOutEndsWaitsAtOnce)
{
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, -5, 0, 10, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->injectFault(F(FaultKind::SilentStx));
    int v = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 12061);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)); // not ~49 days
    RK512CommParam p{};
    RK512_GetCommParam(ch, &p);
    EXPECT_EQ(p.TimeOut, -5); // stored as given
}
