// Serving the PLC's jobs where a real PLC goes another way than our simulator: it repeats a
// telegram whose acknowledgement it missed, starts a telegram of its own in the reaction's
// slot (also a continuation of a job under way), ends a telegram early, or never confirms
// the reaction. A CP scripted byte by byte on a pty plays the PLC.
#include "sondrik.h"
#include "scripted_cp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace scriptedcp;
using testsupport::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

constexpr short ch = 3;
constexpr short kWords = 192; // three pieces of 128 bytes

class PlcHabits : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
        ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, true, false));
        ASSERT_TRUE(RK512_DefineServedBlock(ch, 20, kWords, RK512_SERVE_READ | RK512_SERVE_WRITE));
        std::vector<int> init(kWords);
        for (int k = 0; k < kWords; ++k)
            init[static_cast<size_t>(k)] = 0x2000 + k;
        ASSERT_EQ(RK512_WriteServedBlock(ch, 20, 0, kWords, init.data(), kWords * 4), 0);
    }
    void Open(int timeOut = 500, int attempts = 2)
    {
        ASSERT_TRUE(RK512_SetParam(ch, timeOut, 0, 50, attempts, true, false));
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    void TearDown() override
    {
        RK512_StopPolling(ch);
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_DefineServedBlock(ch, 20, 0, 0);
        RK512_SetServeProc(ch, nullptr, nullptr);
        RK512_SetTraceProc(ch, nullptr, nullptr);
        RK512ServedJob j;
        while (RK512_WaitServedJob(ch, &j, 0)) {
        }
        RK512_SetCommDevice(ch, nullptr);
    }
    std::vector<int> Words(short start, short n)
    {
        std::vector<int> v(static_cast<size_t>(n));
        EXPECT_EQ(RK512_ReadServedBlock(ch, 20, start, n, v.data(), n * 4), 0);
        return v;
    }
    // The one record the job made.
    RK512ServedJob OneRecord()
    {
        RK512ServedJob j{};
        EXPECT_TRUE(RK512_WaitServedJob(ch, &j, 3000));
        RK512ServedJob more{};
        EXPECT_FALSE(RK512_WaitServedJob(ch, &more, 0)) << "one record a job";
        return j;
    }
    // The channel's own job as the CP answers it: STX, DLE, its telegram, DLE, the reaction.
    void AnswerOwnRead(int value)
    {
        ASSERT_EQ(pty.receive(1), B({STX}));
        pty.send({DLE});
        ASSERT_EQ(ReadTelegram(pty), B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F}));
        pty.send({DLE, STX});
        ASSERT_EQ(pty.receive(1), B({DLE}));
        pty.send(Frame(B({0, 0, 0, 0, value >> 8, value & 0xFF})));
        ASSERT_EQ(pty.receive(1), B({DLE}));
    }
    PtyPair pty;
};

// Everything the channel sends until `ms` of quiet.
Bytes Drain(const PtyPair &pty, int ms)
{
    Bytes all;
    for (;;) {
        const Bytes b = pty.receive(1, ms);
        if (b.empty())
            return all;
        all.push_back(b[0]);
    }
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Piece(Bytes head, const Bytes &data, size_t from, size_t n)
{
    head.insert(head.end(), data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + n));
    return head;
}

std::future<int> ReadDB10Word0()
{
    return std::async(std::launch::async, [] {
        int v = 0;
        const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
        return r == 0 ? v : -r;
    });
}

} // namespace

// The channel's DLE to the second piece is lost: the CP never answers the reaction's STX,
// and after its acknowledgement time sends the piece again, either once the channel has
// given the reaction up or while it still offers it (its STX in place of the DLE). The
// repeat is served as the piece itself: a SEND is stored whole and right, a FETCH gets the
// same words again, and the job makes one record.
TEST_F(PlcHabits, APieceThePlcRepeatsIsTakenOnce)
{
    Open();
    Bytes data;
    for (int k = 0; k < kWords * 2; ++k)
        data.push_back(static_cast<uint8_t>(k * 7 + 1));
    const Bytes cont = B({0xFF, 0, 'A', 'D'});
    const Bytes fetchCont = B({0xFF, 0, 'E', 'D'});
    // Word k of the block before the SEND, as bytes.
    const auto initBytes = [](int from, int n) {
        Bytes b;
        for (int k = from; k < from + n; ++k) {
            b.push_back(0x20);
            b.push_back(static_cast<uint8_t>(k));
        }
        return b;
    };
    for (const bool whileOffered : {false, true}) {
        for (const bool fetch : {false, true}) {
            SCOPED_TRACE(std::string(fetch ? "FETCH" : "SEND") + (whileOffered ? ", repeated while the reaction is offered"
                                                                                 : ", repeated after the channel gave up"));
            const Bytes first = fetch ? B({0, 0, 'E', 'D', 20, 0, 0, kWords, 0xFF, 0xFF})
                                      : Piece(B({0, 0, 'A', 'D', 20, 0, 0, kWords, 0xFF, 0xFF}), data, 0, 128);
            const Bytes second = fetch ? fetchCont : Piece(cont, data, 128, 128);
            const Bytes third = fetch ? fetchCont : Piece(cont, data, 256, 128);
            const Bytes head0 = B({0, 0, 0, 0});
            const Bytes headN = B({0xFF, 0, 0, 0});
            EXPECT_EQ(Exchange(pty, first).reaction, fetch ? head0 + initBytes(0, 64) : head0);
            // The second piece; the channel's DLE to it never reaches the CP.
            pty.send({STX});
            ASSERT_EQ(pty.receive(1), B({DLE}));
            pty.send(Frame(second));
            ASSERT_EQ(pty.receive(1), B({DLE}));
            ASSERT_EQ(pty.receive(1), B({STX})); // the reaction, not answered
            if (!whileOffered) {
                EXPECT_EQ(Drain(pty, 1000), B({STX})) << "its second attempt, then the channel gives up";
            }
            const Seen again = Exchange(pty, second);
            EXPECT_TRUE(again.acknowledged);
            EXPECT_EQ(again.reaction, fetch ? headN + initBytes(64, 64) : headN);
            EXPECT_EQ(Exchange(pty, third).reaction, fetch ? headN + initBytes(128, 64) : headN);
            const std::vector<int> v = Words(0, kWords);
            for (int k = 0; k < kWords; ++k) {
                const int want = fetch ? 0x2000 + k : data[2 * static_cast<size_t>(k)] * 256 + data[2 * static_cast<size_t>(k) + 1];
                ASSERT_EQ(v[static_cast<size_t>(k)], want) << "word " << k;
            }
            const RK512ServedJob j = OneRecord();
            EXPECT_EQ(j.Command, fetch ? 'E' : 'A');
            EXPECT_EQ(j.Error, 0);
            EXPECT_TRUE(Drain(pty, 200).empty());
            std::vector<int> init(kWords);
            for (int k = 0; k < kWords; ++k)
                init[static_cast<size_t>(k)] = 0x2000 + k;
            ASSERT_EQ(RK512_WriteServedBlock(ch, 20, 0, kWords, init.data(), kWords * 4), 0);
        }
    }
}

// A CP that takes the reaction's STX and telegram but never acknowledges it: the job's
// record says so (the words of its SEND are stored).
TEST_F(PlcHabits, AReactionNeverConfirmedIsMarked)
{
    Open(500, 1);
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    pty.send(Frame(B({0, 0, 'A', 'D', 20, 3, 0, 1, 0xFF, 0xFF, 0x12, 0x34})));
    ASSERT_EQ(pty.receive(1), B({DLE}));
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({DLE});
    EXPECT_EQ(ReadTelegram(pty), B({0, 0, 0, 0}));
    const RK512ServedJob j = OneRecord();
    EXPECT_EQ(j.Error, RK512_SERVED_UNCONFIRMED);
    EXPECT_EQ(Words(3, 1)[0], 0x1234);
}

// In the reaction's slot the CP sends a continuation telegram of a SEND it has under way
// (not a reaction: its fourth byte 'D' would read as PLC error 0x44). It is served as a
// continuation is, and the channel's job goes out again.
TEST_F(PlcHabits, AContinuationInPlaceOfTheReactionIsServed)
{
    Open();
    EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 20, 0, 0, 2, 0xFF, 0xFF, 0x11, 0x22})).reaction, B({0, 0, 0, 0}));
    auto own = ReadDB10Word0();
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({DLE});
    ASSERT_EQ(ReadTelegram(pty), B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F}));
    pty.send({DLE});
    const Seen mine = Exchange(pty, B({0xFF, 0, 'A', 'D', 0x33, 0x44}));
    EXPECT_TRUE(mine.acknowledged);
    EXPECT_EQ(mine.reaction, B({0xFF, 0, 0, 0}));
    AnswerOwnRead(0x5678);
    AnswerOwnRead(0x5678); // the confirmation run after the failed attempt
    EXPECT_EQ(own.get(), 0x5678);
    EXPECT_EQ(Words(0, 2), (std::vector<int>{0x1122, 0x3344}));
    EXPECT_EQ(OneRecord().Error, 0);
}

// The CP's job in place of the answer ends the channel's attempt with the code of that
// step; with one attempt allowed, the call returns it: 4/104 in place of the DLE to the
// telegram, 91/191 in place of the reaction.
TEST_F(PlcHabits, APlcJobInPlaceOfTheAnswerEndsTheAttemptWithItsCode)
{
    Open(500, 1);
    struct Row {
        bool write;
        bool afterAcknowledgement;
        int code;
    };
    int value = 0x40;
    // A direct call's result: 10000 (read) or 20000 (write) + the job's code.
    for (const Row r : {Row{false, false, 12004}, Row{false, true, 12091}, Row{true, false, 23104},
                        Row{true, true, 23191}}) {
        SCOPED_TRACE(r.code);
        ++value;
        auto own = std::async(std::launch::async, [&] {
            int v = 0;
            return r.write ? RK512_DirectWriteData(ch, 0, 10, 0, 0x4242) : RK512_DirectReadData(ch, 0, 10, 0, &v);
        });
        ASSERT_EQ(pty.receive(1), B({STX}));
        pty.send({DLE});
        ASSERT_FALSE(ReadTelegram(pty).empty());
        if (r.afterAcknowledgement)
            pty.send({DLE});
        const Seen mine = Exchange(pty, B({0, 0, 'A', 'D', 20, 5, 0, 1, 0xFF, 0xFF, 0x43, value}));
        EXPECT_EQ(mine.reaction, B({0, 0, 0, 0}));
        EXPECT_EQ(own.get(), r.code);
        EXPECT_EQ(Words(5, 1)[0], 0x4300 | value);
        EXPECT_EQ(OneRecord().Error, 0);
        ASSERT_TRUE(Drain(pty, 300).empty()); // the link reset is over, the port open again
    }
}

// A SEND of the CP's in the reaction's slot with a wrong block check gets NAK alone: the CP
// repeats it (it would read a DLE as the acknowledgement of its telegram). Then it is served,
// and the channel's job goes out again.
TEST_F(PlcHabits, APlcJobInTheReactionSlotWithAWrongCheckGetsNak)
{
    Open();
    auto own = ReadDB10Word0();
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({DLE});
    ASSERT_EQ(ReadTelegram(pty), B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F}));
    pty.send({DLE, STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    const Bytes send = B({0, 0, 'A', 'D', 20, 6, 0, 1, 0xFF, 0xFF, 0x65, 0x43});
    Bytes bad = Frame(send);
    bad.back() ^= 0x01;
    pty.send(bad);
    EXPECT_EQ(pty.receive(1, 300), B({NAK})) << "NAK alone, no DLE before it";
    ASSERT_EQ(pty.receive(1), B({STX})); // the channel's next attempt; the CP's repeat crosses it
    EXPECT_EQ(Exchange(pty, send).reaction, B({0, 0, 0, 0}));
    AnswerOwnRead(0x0102);
    AnswerOwnRead(0x0102); // the confirmation run after the failed attempt
    EXPECT_EQ(own.get(), 0x0102);
    EXPECT_EQ(Words(6, 1)[0], 0x6543);
    EXPECT_EQ(OneRecord().Error, 0);
}

// A telegram of the CP's that stops before its end mark (noise on the ETX) is refused with
// NAK after the character delay time, not after the channel's time-out (3 s here, as on a
// device server): the CP's repeat, 2 s later, then finds the channel listening.
TEST_F(PlcHabits, APlcTelegramEndsAtTheCharacterDelay)
{
    Open(3000, 2);
    const Bytes send = B({0, 0, 'A', 'D', 20, 7, 0, 1, 0xFF, 0xFF, 0x77, 0x01});
    const Bytes whole = Frame(send);
    pty.send({STX});
    ASSERT_EQ(pty.receive(1), B({DLE}));
    pty.send(Bytes(whole.begin(), whole.end() - 2));
    const auto t0 = Clock::now();
    EXPECT_EQ(pty.receive(1, 1500), B({NAK}));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the CP's own wait before its repeat
    EXPECT_EQ(Exchange(pty, send).reaction, B({0, 0, 0, 0}));
    EXPECT_EQ(Words(7, 1)[0], 0x7701);
}

// The client's function may stop polling, close the port or remove the last served block,
// whether the job was served on the listener (the channel idle) or on the polling thread
// (the CP's STX crossed the channel's): each call works, or returns false where it would
// wait for the thread it is called from (stop and close on the polling thread). Nothing
// aborts or hangs.
namespace {
enum Call { kStop, kClose, kRemove };
struct ProcCall {
    Call call;
    std::atomic<int> result{-1};
};
void RK512_CALL CallFromProc(short channel, const RK512ServedJob *, void *user)
{
    auto *p = static_cast<ProcCall *>(user);
    bool r = false;
    switch (p->call) {
    case kStop:
        r = RK512_StopPolling(channel);
        break;
    case kClose:
        r = RK512_CloseComm(channel);
        break;
    case kRemove:
        r = RK512_DefineServedBlock(channel, 20, 0, 0);
        break;
    }
    p->result = r ? 1 : 0;
}
} // namespace

TEST_F(PlcHabits, ServeFunctionCallsOnEitherThread)
{
    struct Row {
        const char *name;
        bool pollingThread;
        Call call;
        int result;
    };
    const Row rows[] = {
        {"listener, stop polling", false, kStop, 1},  {"listener, close", false, kClose, 1},
        {"listener, remove the block", false, kRemove, 1}, {"polling, stop polling", true, kStop, 0},
        {"polling, close", true, kClose, 0},         {"polling, remove the block", true, kRemove, 1},
    };
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    const Bytes send = B({0, 0, 'A', 'D', 20, 8, 0, 1, 0xFF, 0xFF, 0x08, 0x08});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(RK512_DefineServedBlock(ch, 20, kWords, RK512_SERVE_READ | RK512_SERVE_WRITE));
        ProcCall p;
        p.call = r.call;
        ASSERT_TRUE(RK512_SetServeProc(ch, CallFromProc, &p));
        if (r.pollingThread) {
            Open();
            ASSERT_TRUE(RK512_StartPolling(ch));
            ASSERT_EQ(pty.receive(1), B({STX}));
            pty.send({STX}); // the CP starts at the same moment: the channel gives way
            ASSERT_EQ(pty.receive(1), B({DLE}));
            pty.send(Frame(send));
            ASSERT_EQ(pty.receive(1), B({DLE}));
            ASSERT_EQ(pty.receive(1), B({STX}));
            pty.send({DLE});
            EXPECT_EQ(ReadTelegram(pty), B({0, 0, 0, 0}));
            pty.send({DLE});
            AnswerOwnRead(0x0909); // the channel's job, then the report
        } else {
            ASSERT_TRUE(RK512_ClearItems(ch));
            Open();
            ASSERT_TRUE(RK512_StartPolling(ch)); // nothing to poll: the listener serves
            EXPECT_EQ(Exchange(pty, send).reaction, B({0, 0, 0, 0}));
        }
        for (int k = 0; k < 500 && p.result < 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(p.result, r.result);
        ASSERT_TRUE(RK512_SetServeProc(ch, nullptr, nullptr));
        RK512_StopPolling(ch);
        RK512_CloseComm(ch);
        (void)Drain(pty, 200);
        RK512ServedJob j;
        while (RK512_WaitServedJob(ch, &j, 0)) {
        }
        if (!r.pollingThread) {
            ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
        }
    }
}

// A stop of polling breaks off the channel's job after the CP acknowledged its telegram;
// the CP's reaction comes late: its STX, then it waits for the DLE and ignores anything
// else (a station of high priority). The channel's next job answers that STX first (DLE,
// the telegram, DLE) and then sends its own, instead of an STX the CP does not hear.
TEST_F(PlcHabits, ALateStxAfterAStopIsAnswered)
{
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    Open(1000, 2);
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({DLE});
    ASSERT_EQ(ReadTelegram(pty), B({0, 0, 'E', 'D', 10, 0, 0, 1, 0xFF, 0x1F}));
    pty.send({DLE});
    ASSERT_TRUE(RK512_StopPolling(ch)); // between the request and the reaction
    pty.send({STX});                    // the late reaction
    auto own = ReadDB10Word0();
    EXPECT_EQ(pty.receive(1, 2000), B({DLE})) << "the CP's STX is answered";
    pty.send(Frame(B({0, 0, 0, 0, 0x11, 0x11})));
    EXPECT_EQ(pty.receive(1), B({DLE}));
    AnswerOwnRead(0x2222);
    EXPECT_EQ(own.get(), 0x2222);
}

// A telegram of the CP's that finishes arriving once a stop of polling has begun is not
// acknowledged: no reaction could begin now, and the CP repeats it.
namespace {
struct StopOnTelegram {
    std::atomic<bool> armed{true};
    std::future<bool> stop;
    std::promise<void> begun; // `stop` is set
};
void RK512_CALL StopWhenTheTelegramArrives(short channel, int direction, const unsigned char *data, int count,
                                           void *user)
{
    auto *s = static_cast<StopOnTelegram *>(user);
    if (direction != RK512_TRACE_RECEIVED || count < 3 || data[count - 2] != 0x03 || !s->armed.exchange(false))
        return;
    // The stop begins while the telegram's last bytes are being taken (here, on the polling
    // thread: the stop waits for it).
    s->stop = std::async(std::launch::async, [channel] { return RK512_StopPolling(channel); });
    s->begun.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
} // namespace

TEST_F(PlcHabits, ATelegramFinishedAfterAStopBeganIsNotAcknowledged)
{
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
    Open(1000, 2);
    StopOnTelegram s;
    ASSERT_TRUE(RK512_SetTraceProc(ch, StopWhenTheTelegramArrives, &s));
    ASSERT_TRUE(RK512_StartPolling(ch));
    const Bytes send = B({0, 0, 'A', 'D', 20, 9, 0, 1, 0xFF, 0xFF, 0x99, 0x01});
    ASSERT_EQ(pty.receive(1), B({STX}));
    pty.send({STX}); // the CP starts at the same moment: the polling thread gives way
    ASSERT_EQ(pty.receive(1), B({DLE}));
    pty.send(Frame(send));
    const Bytes after = pty.receive(1, 1000);
    EXPECT_NE(after, B({DLE})) << "no acknowledgement once the stop has begun";
    ASSERT_EQ(s.begun.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(s.stop.valid());
    EXPECT_TRUE(s.stop.get());
    ASSERT_TRUE(RK512_SetTraceProc(ch, nullptr, nullptr));
    (void)Drain(pty, 300);
    EXPECT_EQ(Words(9, 1)[0], 0x2009) << "nothing stored";
    EXPECT_EQ(Exchange(pty, send).reaction, B({0, 0, 0, 0})) << "its repeat is served";
    EXPECT_EQ(Words(9, 1)[0], 0x9901);
}
