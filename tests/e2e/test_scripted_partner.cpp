// The link procedure against a partner scripted byte by byte on a pseudo-terminal, for the
// exchanges whose timing a simulator cannot pin down.
#include "sondrik.h"
#include "../support/partner_bytes.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

using testsupport::Framed;
using testsupport::PtyPair;

namespace {

using Bytes = std::vector<uint8_t>;

class ScriptedPartner : public ::testing::Test {
protected:
    static constexpr short ch = 1;
    void SetUp() override
    {
        ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
        ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, true, false));
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    void TearDown() override
    {
        RK512_CloseComm(ch);
        RK512_SetCommDevice(ch, nullptr);
    }
    // Expects exactly `bytes` from the library.
    void Expect(const Bytes &bytes) { EXPECT_EQ(pty.receive(bytes.size(), 3000), bytes); }
    // The partner's STX was sent just before the library's job began: the terminal may
    // hand it over a moment late, so the library either answers it at once or meets it as
    // the answer to its own STX and gives way. Either way it then answers DLE.
    void ExpectPartnerStxAnswered()
    {
        Bytes b = pty.receive(1, 3000);
        if (b == Bytes{0x02})
            b = pty.receive(1, 3000);
        EXPECT_EQ(b, Bytes{0x10});
    }
    PtyPair pty;
};

} // namespace

TEST_F(ScriptedPartner, PartnerTelegramFirstIsAcknowledgedAndDropped)
{
    pty.send({0x02}); // the partner starts first
    auto result = std::async(std::launch::async, [&] {
        int v = 0;
        const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
        return std::make_pair(r, v);
    });
    ExpectPartnerStxAnswered();
    pty.send(Framed({0x00, 0x00, 0x41, 0x44, 0x01, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x10, 0x07}));
    Expect({0x10});
    // Now the library's own job.
    Expect({0x02});
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
    pty.send({0x10, 0x02});
    Expect({0x10});
    pty.send(Framed({0x00, 0x00, 0x00, 0x00, 0x12, 0x34}));
    Expect({0x10});
    const auto [r, v] = result.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

TEST_F(ScriptedPartner, AnAnswerWithTheDataDleDoubledCompletesOnlyAtTheRealEnd)
{
    auto result = std::async(std::launch::async, [&] {
        int v = 0;
        const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
        return std::make_pair(r, v);
    });
    Expect({0x02});
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
    pty.send({0x10, 0x02});
    Expect({0x10});
    // Data word 0x1003: DLE doubled, then ETX as data, then the real end.
    pty.send(Framed({0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x03}));
    Expect({0x10});
    const auto [r, v] = result.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(v, 0x1003);
}

TEST_F(ScriptedPartner, DataEndingInDoubledDlesBeforeAnEtxByteIsNotTheEnd)
{
    // Words 0x1010 and 0x0355 travel as 10 10 10 10 03 55; a line that delivers them before
    // the rest of the telegram must not make that look like the end mark.
    auto result = std::async(std::launch::async, [&] {
        int v[2] = {0, 0};
        const int r = RK512_DirectMultiReadData(ch, 0, 10, 0, 2, v, sizeof v);
        return std::make_tuple(r, v[0], v[1]);
    });
    Expect({0x02});
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x02, 0xFF, 0x1F}));
    pty.send({0x10, 0x02});
    Expect({0x10});
    const Bytes reaction = Framed({0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x03, 0x55});
    pty.send(Bytes(reaction.begin(), reaction.begin() + 10)); // up to 03 55
    // The rest follows a few character times later, as on a slow line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.send(Bytes(reaction.begin() + 10, reaction.end()));
    Expect({0x10});
    const auto [r, v0, v1] = result.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(v0, 0x1010);
    EXPECT_EQ(v1, 0x0355);
}

TEST_F(ScriptedPartner, ASlowReactionLongerThanTheTimeOutIsReceived)
{
    // The time-out is an idle time: a partner whose characters each come well within it
    // must be heard out even when the whole reaction takes several time-outs.
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 50, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    auto result = std::async(std::launch::async, [&] {
        int v[4] = {};
        const int r = RK512_DirectMultiReadData(ch, 0, 10, 0, 4, v, sizeof v);
        return std::make_pair(r, v[3]);
    });
    Expect({0x02});
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x04, 0xFF, 0x1F}));
    pty.send({0x10, 0x02});
    Expect({0x10});
    // 15 characters, 40 ms apart: 600 ms in all against a 300 ms time-out.
    for (uint8_t b : Framed({0x00, 0x00, 0x00, 0x00, 0, 1, 0, 2, 0, 3, 0x12, 0x34})) {
        pty.send({b});
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    Expect({0x10});
    const auto [r, v3] = result.get();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(v3, 0x1234);
    EXPECT_EQ(RK512_ErrorCount(ch), 0);
}

namespace {

// One way a partner can go wrong within an attempt, and the code each transaction gives.
// Empty byte strings are silence.
struct PartnerFault {
    const char *name;
    Bytes stxAnswer;      // answer to the library's STX
    Bytes requestAnswer;  // answer to the request telegram (when the STX was answered DLE)
    Bytes reaction;       // after the library's DLE to the reaction's STX
    int readCode, writeCode;
    bool dleNak;          // the attempt ends with DLE NAK
};

void PrintTo(const PartnerFault &f, std::ostream *os)
{
    *os << f.name;
}

const Bytes kBadBcc = [] {
    Bytes r = Framed({0x00, 0x00, 0x00, 0x00, 0x12, 0x34});
    r.back() ^= 0xFF;
    return r;
}();

const PartnerFault kPartnerFaults[] = {
    {"NoDleAfterStx", {}, {}, {}, 61, 161, false},
    {"NotASingleDleForStx", {0x41, 0x10}, {}, {}, 6, 106, false},
    {"NoAnswerToRequest", {0x10}, {}, {}, 41, 141, false},
    {"NakToRequest", {0x10}, {0x15}, {}, 42, 142, false},
    {"NeitherDleNorNakToRequest", {0x10}, {0x41}, {}, 4, 104, false},
    {"NoReactionStx", {0x10}, {0x10}, {}, 91, 191, true},
    {"NakInsteadOfReactionStx", {0x10}, {0x10, 0x15}, {}, 92, 192, false}, // ends the job: no reset
    {"OtherByteInsteadOfReactionStx", {0x10}, {0x10, 0x41}, {}, 9, 109, true},
    {"ReactionNeverEnds", {0x10}, {0x10, 0x02}, {0x00, 0x00, 0x00}, 23, 124, true},
    {"ReactionWithWrongBcc", {0x10}, {0x10, 0x02}, kBadBcc, 2, 121, true},
    {"ReactionTooShort", {0x10}, {0x10, 0x02}, Framed({0x00, 0x00}), 22, 123, true},
};

class PartnerFaults : public ScriptedPartner, public ::testing::WithParamInterface<std::tuple<PartnerFault, bool>> {};

} // namespace

// Every code a partner can provoke in one attempt, for reads and writes, asserted exactly,
// with what the library sends after it (DLE NAK or nothing) and the link reset that follows.
TEST_P(PartnerFaults, GiveTheirCodeExactly)
{
    const auto &[f, write] = GetParam();
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 200, 0, 50, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    auto result = std::async(std::launch::async, [&, write = write] {
        int v = -7;
        return write ? RK512_DirectWriteData(ch, 0, 10, 0, 0x55) : RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    Expect({0x02});
    pty.send(f.stxAnswer);
    if (f.stxAnswer == Bytes{0x10}) {
        Expect(write ? Framed({0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x00, 0x55})
                     : Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
        pty.send(f.requestAnswer);
        if (f.requestAnswer == Bytes{0x10, 0x02}) {
            Expect({0x10});
            pty.send(f.reaction);
        }
    }
    if (f.dleNak)
        Expect({0x10, 0x15});
    const int code = write ? f.writeCode : f.readCode;
    const int expected = write ? 20000 + 3000 + code : 10000 + 2000 + code;
    EXPECT_EQ(result.get(), expected);
    EXPECT_EQ(RK512_LastErrorCode(ch), expected % 10000);
    EXPECT_EQ(RK512_ErrorCount(ch), 2); // the attempt and the direct call
    EXPECT_TRUE(pty.receive(1, 50).empty()) << "nothing more after the attempt";
    EXPECT_TRUE(RK512_IsOpen(ch));
}

INSTANTIATE_TEST_SUITE_P(Codes, PartnerFaults, ::testing::Combine(::testing::ValuesIn(kPartnerFaults), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Write" : "_Read");
                         });

TEST_F(ScriptedPartner, AnErrorReactionToALongReadIsAcknowledgedPromptly)
{
    // At 1200 baud 128 words take over two seconds on the line. When the PLC answers with
    // an error number instead, the reaction ends after a few characters, and its final DLE
    // must follow within a few character times: a 3964 partner waits 550 ms at most.
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetComm(ch, 1, 1200, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(ch, 2000, 0, 50, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    auto result = std::async(std::launch::async, [&] {
        std::vector<int> v(128);
        return RK512_DirectMultiReadData(ch, 0, 10, 0, 128, v.data(), 4 * 128);
    });
    Expect({0x02});
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x80, 0xFF, 0x1F}));
    pty.send({0x10, 0x02});
    Expect({0x10});
    const Bytes reaction = Framed({0x00, 0x00, 0x00, 0x0A});
    // The line delivers the 4-byte header first and the end mark a moment later: a pause
    // for the announced data must not start once the header shows the error number.
    pty.send(Bytes(reaction.begin(), reaction.begin() + 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto sent = std::chrono::steady_clock::now();
    pty.send(Bytes(reaction.begin() + 4, reaction.end()));
    Expect({0x10});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(ms.count(), 1000); // a whole-telegram pause would hold it for the time-out
    EXPECT_EQ(result.get(), 32510);
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 0, 8, 0, 0));
}

// A stop that breaks off an exchange leaves the partner's late reaction on the line: the
// next job lets what comes of it run out and drops it, then starts on a quiet line.
TEST_F(ScriptedPartner, AJobAfterABrokenOffExchangeStartsOnAQuietLine)
{
    const Bytes request = Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F});
    struct Case {
        const char *what;
        bool reactionStarted; // the library had answered the reaction's STX when stopped
        Bytes late;           // what the partner sends after the stop
        bool lateStxWaits;    // the partner's STX came alone and waits for its DLE
    };
    const Case cases[] = {
        {"the reaction's STX comes after the stop", false, {0x02}, true},
        {"the reaction telegram comes after the stop", true, Framed({0x00, 0x00, 0x00, 0x00, 0x12, 0x34}), false},
        {"STX and the whole reaction", false, [] {
             Bytes b{0x02};
             const Bytes r = Framed({0x00, 0x00, 0x00, 0x00, 0x12, 0x34});
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }(), false},
    };
    ASSERT_TRUE(RK512_CloseComm(ch));
    ASSERT_GE(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(RK512_StartPolling(ch));
        Expect({0x02});
        pty.send({0x10});
        Expect(request);
        pty.send({0x10});
        if (c.reactionStarted) {
            pty.send({0x02});
            Expect({0x10});
        }
        ASSERT_TRUE(RK512_StopPolling(ch));
        const int errors = RK512_ErrorCount(ch);
        auto result = std::async(std::launch::async, [&] {
            int v = 0;
            const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
            return std::make_pair(r, v);
        });
        pty.send(c.late);
        if (c.lateStxWaits) {
            // The partner's late STX waits for its DLE, as a CP does (it ignores an STX of
            // ours meanwhile): it is answered, its telegram taken and acknowledged, and only
            // then does the new job start.
            Expect({0x10});
            pty.send(Framed({0x00, 0x00, 0x00, 0x00, 0x12, 0x34}));
            Expect({0x10});
        }
        // Nothing else of the stale exchange is answered: the next byte is the new job's STX.
        Expect({0x02});
        pty.send({0x10});
        Expect(request);
        pty.send({0x10, 0x02});
        Expect({0x10});
        pty.send(Framed({0x00, 0x00, 0x00, 0x00, 0x56, 0x78}));
        Expect({0x10});
        const auto [r, v] = result.get();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(v, 0x5678);
        EXPECT_EQ(RK512_ErrorCount(ch), errors);
    }
    RK512_CloseComm(ch);
    RK512_ClearItems(ch);
}

// Once a close has begun, no new attempt starts: not between two attempts (here in the
// pause after DLE NAK), and not for a job that was waiting behind the running one. Nothing
// either job does reopens the port the client closed.
TEST_F(ScriptedPartner, NoStxGoesOutOnceACloseHasBegun)
{
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 50, 3, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    auto first = std::async(std::launch::async, [&] {
        int v = 0;
        return RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    Expect({0x02});
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
    auto queued = std::async(std::launch::async, [&] {
        int v = 0;
        return RK512_DirectReadData(ch, 0, 10, 1, &v);
    });
    pty.send({0x10}); // acknowledged, but no reaction follows: DLE NAK after the time-out
    Expect({0x10, 0x15});
    ASSERT_TRUE(RK512_CloseComm(ch));
    EXPECT_EQ(first.get(), 12091); // the code of its last attempt
    EXPECT_EQ(queued.get(), 10001);
    EXPECT_TRUE(pty.receive(1, 700).empty()) << "a new attempt after the close";
    EXPECT_FALSE(RK512_IsOpen(ch));
}

// The link reset after the last attempt keeps the port closed for TimeReset, not TimeOut.
TEST_F(ScriptedPartner, TheLinkResetPausesTimeReset)
{
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 200, 0, 1000, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    const auto t0 = std::chrono::steady_clock::now();
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 12061); // nobody answers the STX
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 1100); // TimeOut, then the port closed for TimeReset
    EXPECT_TRUE(RK512_IsOpen(ch));
}

// A telegram the partner sends first is judged by its length: the shortest acceptable one
// has four bytes of data before DLE ETX, and the block check character when it is on.
TEST_F(ScriptedPartner, APartnerTelegramIsJudgedByItsLength)
{
    struct Case {
        bool blockCheck;
        size_t dataBytes;
        uint8_t answer; // DLE: taken; NAK: refused
    };
    const Case cases[] = {{true, 4, 0x10}, {true, 3, 0x15}, {false, 4, 0x10}, {false, 3, 0x15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "block check " << c.blockCheck << ", " << c.dataBytes << " bytes");
        RK512_CloseComm(ch);
        ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, c.blockCheck, false));
        ASSERT_TRUE(RK512_OpenComm(ch));
        const auto frame = [&](Bytes body) {
            if (c.blockCheck)
                return Framed(body);
            body.push_back(0x10);
            body.push_back(0x03);
            return body;
        };
        pty.send({0x02}); // the partner starts first
        auto result = std::async(std::launch::async, [&] {
            int v = 0;
            const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
            return std::make_pair(r, v);
        });
        ExpectPartnerStxAnswered();
        pty.send(frame(Bytes(c.dataBytes, 0x00)));
        Expect({c.answer});
        Expect({0x02});
        pty.send({0x10});
        Expect(frame({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
        pty.send({0x10, 0x02});
        Expect({0x10});
        pty.send(frame({0x00, 0x00, 0x00, 0x00, 0x12, 0x34}));
        Expect({0x10});
        const auto [r, v] = result.get();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(v, 0x1234);
    }
}
