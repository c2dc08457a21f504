// The simulator as a responding station: framing, memory areas, RK 512 error numbers,
// broken requests, idle noise, pacing and stop. The test plays the requester over the pty.
#include "s5sim/simulator.h"
#include "requester.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using namespace simtest;
using s5sim::Area;

namespace {

class SimLine : public ::testing::Test {
protected:
    void start(s5sim::Options opt = {})
    {
        sim = std::make_unique<s5sim::Simulator>(opt);
        path = sim->openPty();
        ASSERT_FALSE(path.empty());
        req = std::make_unique<Requester>(path);
    }
    void SetUp() override { start(); }

    // The reaction telegram for a reaction header with `error` and `data`.
    static Bytes Reaction(uint8_t error, const Bytes &data = {}, bool blockCheck = true)
    {
        return Telegram(Cat({0x00, 0x00, 0x00, error}, data), blockCheck);
    }

    std::unique_ptr<s5sim::Simulator> sim;
    std::string path;
    std::unique_ptr<Requester> req;
};

TEST_F(SimLine, FramingExamplesByteForByte)
{
    sim->setWord(Area::DB, 10, 0, 0x1234);
    sim->setWord(Area::DB, 16, 0, 0xABCD);

    // Read DW 0 of DB 10.
    req->send({STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    const Bytes read10 = {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF9};
    req->send(read10);
    EXPECT_EQ(req->receive(2), (Bytes{DLE, STX}));
    req->send({DLE});
    EXPECT_EQ(req->receive(9), (Bytes{0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x10, 0x03, 0x35}));
    req->send({DLE});

    // Write 0x1234 into DW 0 of DB 10.
    sim->setWord(Area::DB, 10, 0, 0x0000);
    req->send({STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    const Bytes write10 = {0x00, 0x00, 0x41, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x12, 0x34, 0x10, 0x03, 0xDB};
    req->send(write10);
    EXPECT_EQ(req->receive(2), (Bytes{DLE, STX}));
    req->send({DLE});
    EXPECT_EQ(req->receive(7), (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x03, 0x13}));
    req->send({DLE});
    EXPECT_EQ(sim->word(Area::DB, 10, 0), 0x1234);

    // Read DW 0 of DB 16: the block number is doubled in the header.
    req->send({STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    const Bytes read16 = {0x00, 0x00, 0x45, 0x44, 0x10, 0x10, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF3};
    req->send(read16);
    EXPECT_EQ(req->receive(2), (Bytes{DLE, STX}));
    req->send({DLE});
    EXPECT_EQ(req->receiveTelegram(), Reaction(0, {0xAB, 0xCD}));
    req->send({DLE});

    ASSERT_TRUE(sim->waitForJobs(3, kAnswerMs));
    auto jobs = sim->jobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].command, 'E');
    EXPECT_EQ(jobs[0].area, 'D');
    EXPECT_EQ(jobs[0].db, 10);
    EXPECT_EQ(jobs[0].start, 0);
    EXPECT_EQ(jobs[0].length, 1);
    EXPECT_EQ(jobs[0].raw, read10);
    EXPECT_TRUE(jobs[0].payload.empty());
    EXPECT_TRUE(jobs[0].accepted);
    EXPECT_EQ(jobs[1].command, 'A');
    EXPECT_EQ(jobs[1].payload, (Bytes{0x12, 0x34}));
    EXPECT_EQ(jobs[1].raw, write10);
    EXPECT_EQ(jobs[2].db, 16);
    EXPECT_EQ(jobs[2].header, (Bytes{0x00, 0x00, 0x45, 0x44, 0x10, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
    EXPECT_EQ(jobs[2].raw, read16);
    for (const auto &j : jobs)
        EXPECT_EQ(j.errorNumber, 0);

    // Everything the requester sent, in order (the last final DLE may still be on its way).
    Bytes all = Cat(Cat(Cat(Cat(Cat(Cat({STX}, read10), {DLE, DLE, STX}), write10), {DLE, DLE, STX}), read16), {DLE});
    Bytes raw = sim->rawReceived();
    ASSERT_GE(raw.size(), all.size());
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<long>(all.size())), all);
    EXPECT_EQ(sim->nakCount(), 0u);
}

TEST_F(SimLine, DleInDataIsDoubledBothWays)
{
    sim->setWord(Area::DB, 10, 0, 0x1010);
    sim->setWord(Area::DB, 10, 1, 0x0310);
    Bytes reaction = req->job(Header('E', 'D', 10, 0, 2));
    EXPECT_EQ(reaction, (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x03, 0x10, 0x10, 0x10, 0x03,
                               static_cast<uint8_t>(0x10 ^ 0x10 ^ 0x10 ^ 0x10 ^ 0x03 ^ 0x10 ^ 0x10 ^ 0x10 ^ 0x03)}));

    // A SEND whose data holds DLE ETX: the doubled DLE must not end the telegram.
    reaction = req->job(Cat(Header('A', 'D', 12, 16, 2), {0x10, 0x03, 0x10, 0x10}));
    EXPECT_EQ(reaction, Reaction(0));
    EXPECT_EQ(sim->word(Area::DB, 12, 16), 0x1003);
    EXPECT_EQ(sim->word(Area::DB, 12, 17), 0x1010);
    ASSERT_TRUE(sim->waitForJobs(2, kAnswerMs));
    EXPECT_EQ(sim->jobs()[1].start, 16);
    EXPECT_EQ(sim->jobs()[1].payload, (Bytes{0x10, 0x03, 0x10, 0x10}));
}

TEST_F(SimLine, EveryAreaReadsAndWritesItsOwnMemory)
{
    struct Case {
        char letter;
        Area area;      // where a FETCH reads
        Area writeArea; // where a SEND writes
        bool words;
    };
    const Case cases[] = {
        {'D', Area::DB, Area::DB, true}, {'T', Area::T, Area::T, true},     {'Z', Area::Z, Area::Z, true},
        {'E', Area::E, Area::E, false},  {'A', Area::A, Area::A, false},    {'M', Area::M, Area::M, false},
        {'P', Area::PE, Area::PA, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.letter);
        const uint8_t db = 7, start = 254;
        // Fill the last two operands, read them, then write others over them.
        if (c.words) {
            sim->setWord(c.area, db, 254, 0x0102);
            sim->setWord(c.area, db, 255, 0xA0B0);
        } else {
            sim->setByte(c.area, 254, 0x5A);
            sim->setByte(c.area, 255, 0x10);
        }
        Bytes expected = c.words ? Bytes{0x01, 0x02, 0xA0, 0xB0} : Bytes{0x5A, 0x10};
        EXPECT_EQ(req->job(Header('E', c.letter, db, start, 2)), Reaction(0, expected));

        Bytes payload = c.words ? Bytes{0xCA, 0xFE, 0x10, 0x01} : Bytes{0x77, 0x10};
        EXPECT_EQ(req->job(Cat(Header('A', c.letter, db, start, 2), payload)), Reaction(0));
        if (c.words) {
            EXPECT_EQ(sim->word(c.writeArea, db, 254), 0xCAFE);
            EXPECT_EQ(sim->word(c.writeArea, db, 255), 0x1001);
        } else {
            EXPECT_EQ(sim->byte(c.writeArea, 254), 0x77);
            EXPECT_EQ(sim->byte(c.writeArea, 255), 0x10);
        }
    }
    // Periphery: the SEND went to the output image, the input image kept its values.
    EXPECT_EQ(sim->byte(Area::PE, 254), 0x5A);
    EXPECT_EQ(sim->byte(Area::PA, 254), 0x77);
}

TEST_F(SimLine, ErrorNumbersInTheReaction)
{
    sim->setBlockExists(20, false);
    sim->setWord(Area::DB, 10, 0, 0x4242);
    Bytes badStart = Header('E', 'D', 10, 0, 1);
    badStart[0] = 0x01;
    struct Case {
        const char *what;
        Bytes content;
        uint8_t error;
    };
    const Case cases[] = {
        {"block 0 does not exist by default", Header('E', 'D', 0, 0, 1), 0x0A},
        {"block switched off", Header('E', 'D', 20, 0, 1), 0x0A},
        {"SEND into a missing block", Cat(Header('A', 'D', 20, 0, 1), {1, 2}), 0x0A},
        {"timer words beyond 255", Header('E', 'T', 0, 255, 2), 0x0C},
        {"flag bytes beyond 255", Header('E', 'M', 0, 250, 10), 0x0C},
        {"counter SEND beyond 255", Cat(Header('A', 'Z', 0, 200, 60), Bytes(120, 0)), 0x0C},
        {"length 0", Header('E', 'T', 0, 0, 0), 0x0C},
        {"unknown area", Header('E', 'X', 0, 0, 1), 0x10},
        {"lower-case area", Header('E', 'd', 10, 0, 1), 0x10},
        {"unknown command", Header('Q', 'D', 10, 0, 1), 0x16},
        {"header not starting 00 00", badStart, 0x16},
        {"header too short", Bytes{0x00, 0x00, 'E', 'D', 10}, 0x16},
        {"SEND payload shorter than the length", Cat(Header('A', 'D', 10, 0, 2), {1, 2, 3}), 0x34},
        {"SEND payload longer than the length", Cat(Header('A', 'M', 0, 0, 1), {1, 2}), 0x34},
        {"FETCH with a payload", Cat(Header('E', 'D', 10, 0, 1), {1, 2}), 0x34},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim->clearJobs();
        // A refused FETCH carries no data; the error number 0x10 itself is doubled on the line.
        EXPECT_EQ(req->job(c.content), Reaction(c.error));
        ASSERT_TRUE(sim->waitForJobs(1, kAnswerMs));
        EXPECT_EQ(sim->jobs()[0].errorNumber, c.error);
        EXPECT_TRUE(sim->jobs()[0].accepted);
    }
    // No refused SEND changed anything.
    EXPECT_EQ(sim->word(Area::DB, 10, 0), 0x4242);
    EXPECT_EQ(sim->word(Area::DB, 20, 0), 0);
    EXPECT_EQ(sim->byte(Area::M, 0), 0);
    EXPECT_EQ(sim->word(Area::Z, 0, 200), 0);
    // The block comes back when switched on.
    sim->setBlockExists(20, true);
    EXPECT_EQ(req->job(Header('E', 'D', 20, 0, 1)), Reaction(0, {0, 0}));
}

TEST(SimWithoutBlockCheck, TelegramsEndAtDleEtx)
{
    s5sim::Simulator sim({.blockCheck = false});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.setWord(Area::DB, 10, 0, 0x1234);

    req.send({STX});
    EXPECT_EQ(req.receive(1), Bytes{DLE});
    req.send({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03});
    EXPECT_EQ(req.receive(2), (Bytes{DLE, STX}));
    req.send({DLE});
    EXPECT_EQ(req.receive(8), (Bytes{0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x10, 0x03}));
    req.send({DLE});
    // Nothing follows DLE ETX.
    EXPECT_TRUE(req.drain().empty());

    EXPECT_EQ(req.job(Cat(Header('A', 'D', 10, 1, 1), {0x10, 0x10}), false), Telegram({0, 0, 0, 0}, false));
    EXPECT_EQ(sim.word(Area::DB, 10, 1), 0x1010);
}

TEST(SimBrokenRequest, RefusedWithNakAndNotCarriedOut)
{
    s5sim::Simulator sim({.charTimeoutMs = 200});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);

    Bytes good = Telegram(Cat(Header('A', 'D', 10, 0, 1), {0xBE, 0xEF}));
    Bytes wrongBcc = good;
    wrongBcc.back() ^= 0x01;
    Bytes loneDle = Telegram(Header('A', 'D', 10, 0, 1));
    loneDle.insert(loneDle.begin() + 10, {DLE, 0x41});
    loneDle.back() = Xor(Bytes(loneDle.begin(), loneDle.end() - 1));
    Bytes cutOff(good.begin(), good.begin() + 8);
    Bytes noBcc(good.begin(), good.end() - 1);

    struct Case {
        const char *what;
        Bytes sent;
        bool logged;
    };
    const Case cases[] = {
        {"wrong block check character", wrongBcc, true},
        {"DLE followed by neither DLE nor ETX", loneDle, true},
        {"character time-out inside the telegram", cutOff, false},
        {"character time-out before the block check character", noBcc, false},
        {"nothing after the connection set-up", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim.clearJobs();
        req.send({STX});
        ASSERT_EQ(req.receive(1), Bytes{DLE});
        req.send(c.sent);
        EXPECT_EQ(req.receive(1), Bytes{NAK});
        EXPECT_TRUE(req.drain().empty());
        auto jobs = sim.jobs();
        ASSERT_EQ(jobs.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_FALSE(jobs[0].accepted);
            EXPECT_EQ(jobs[0].raw, c.sent);
        }
        EXPECT_EQ(sim.word(Area::DB, 10, 0), 0);
        // The requester's DLE NAK before the next attempt is noted, and the next job is served.
        req.send({DLE, NAK});
        EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Telegram({0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(sim.nakCount(), std::size(cases));
}

TEST(SimBrokenRequest, ARequesterThatMissedTheDleIsServedAgain)
{
    // The DLE to the requester's STX came after its acknowledgement time-out: the simulator
    // receives a telegram, the requester knows nothing of it and starts its next attempts
    // with STX, half a second apart (time-out plus link reset). A real CP gives the telegram
    // up after its character delay time (220 ms) and answers the next STX; one that took
    // every STX as telegram content would never answer the requester again.
    s5sim::Simulator sim; // the defaults: the long-running simulators of the soaks use them
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    req.send({STX});
    ASSERT_EQ(req.receive(1), Bytes{DLE}); // "too late"
    bool refused = false;
    for (int attempt = 0; attempt < 8 && !refused; ++attempt) {
        req.send({STX});
        refused = req.receive(1, 500) == Bytes{NAK};
    }
    ASSERT_TRUE(refused) << "the simulator never ended the broken telegram";
    EXPECT_TRUE(req.drain().empty());
    EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Telegram({0, 0, 0, 0, 0, 0}));
}

TEST_F(SimLine, IdleNoiseIsIgnoredAndDleNakCounted)
{
    std::mt19937 rng(5);
    Bytes noise;
    for (int i = 0; i < 2000; ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        noise.push_back(b == STX ? 0x00 : b);
    }
    Bytes sent = Cat(Cat({DLE, NAK, 0x15, 0x10, 0x10, 0x15}, noise), {DLE, NAK});
    size_t expectedNaks = 0;
    for (size_t i = 1; i < sent.size(); ++i)
        if (sent[i] == NAK && sent[i - 1] == DLE)
            ++expectedNaks;
    req->send(sent);
    // Silence: nothing of it is taken for a job.
    EXPECT_TRUE(req->drain().empty());
    sim->setByte(Area::M, 3, 0x99);
    EXPECT_EQ(req->job(Header('E', 'M', 0, 3, 1)), Reaction(0, {0x99}));
    EXPECT_EQ(sim->nakCount(), expectedNaks);
    EXPECT_EQ(sim->jobs().size(), 1u);
    Bytes raw = sim->rawReceived();
    ASSERT_GE(raw.size(), sent.size());
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<long>(sent.size())), sent);
    sim->clearRaw();
    EXPECT_TRUE(sim->rawReceived().empty());
}

TEST(SimRequesterMisbehaves, JobGivenUpAndNextOneServed)
{
    s5sim::Simulator sim({.charTimeoutMs = 200});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.setWord(Area::DB, 10, 0, 0x0001);

    auto requestAndAck = [&](const Bytes &content) {
        req.send({STX});
        ASSERT_EQ(req.receive(1), Bytes{DLE});
        req.send(Telegram(content));
        ASSERT_EQ(req.receive(2), (Bytes{DLE, STX}));
    };

    // The reaction's STX answered with NAK: no reaction telegram follows.
    requestAndAck(Header('E', 'D', 10, 0, 1));
    req.send({NAK});
    EXPECT_TRUE(req.drain().empty());
    EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Telegram({0, 0, 0, 0, 0x00, 0x01}));

    // The reaction's STX not answered at all: the simulator gives up after its time-out.
    requestAndAck(Header('E', 'D', 10, 0, 1));
    EXPECT_TRUE(req.drain(600).empty());
    EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Telegram({0, 0, 0, 0, 0x00, 0x01}));

    // The reaction telegram refused with DLE NAK, then a new attempt at once.
    requestAndAck(Header('E', 'D', 10, 0, 1));
    req.send({DLE});
    EXPECT_EQ(req.receiveTelegram(), Telegram({0, 0, 0, 0, 0x00, 0x01}));
    req.send({DLE, NAK});
    EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Telegram({0, 0, 0, 0, 0x00, 0x01}));
    EXPECT_EQ(sim.nakCount(), 1u);

    // The reaction's STX answered with the requester's own STX: taken as a new job.
    requestAndAck(Header('E', 'D', 10, 0, 1));
    req.send({STX});
    EXPECT_EQ(req.receive(1), Bytes{DLE});
    req.send(Telegram(Header('E', 'D', 10, 0, 1)));
    EXPECT_EQ(req.receive(2), (Bytes{DLE, STX}));
    req.send({DLE});
    EXPECT_EQ(req.receiveTelegram(), Telegram({0, 0, 0, 0, 0x00, 0x01}));
    req.send({DLE});
    EXPECT_EQ(sim.jobs().size(), 8u);
}

TEST_F(SimLine, ARealCpSplitsLongTransfersIntoContinuationTelegrams)
{
    start(s5sim::Options{.maxData = 128});
    for (int i = 0; i < 100; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(0x1000 + i)); // DLE bytes too
    auto cont = [](char command, const Bytes &data = {}) { return Cat({0xFF, 0x00, uint8_t(command), 'D'}, data); };
    auto contReaction = [](uint8_t error, const Bytes &data = {}) {
        return Telegram(Cat({0xFF, 0x00, 0x00, error}, data));
    };
    auto words = [&](int from, int count) {
        Bytes b;
        for (int i = from; i < from + count; ++i) {
            b.push_back(static_cast<uint8_t>(sim->word(Area::DB, 10, i) >> 8));
            b.push_back(static_cast<uint8_t>(sim->word(Area::DB, 10, i)));
        }
        return b;
    };

    // FETCH of 100 words: 128 bytes, then the remaining 72 on a continuation command.
    EXPECT_EQ(req->job(Header('E', 'D', 10, 0, 100)), Reaction(0, words(0, 64)));
    EXPECT_EQ(req->job(cont('E')), contReaction(0, words(64, 36)));
    // Nothing is pending any more, and a SEND continuation matches no command.
    EXPECT_EQ(req->job(cont('E')), contReaction(0x36));
    EXPECT_EQ(req->job(cont('A', Bytes(128, 1))), contReaction(0x36));

    // SEND of 70 words: the first telegram must carry exactly 128 bytes.
    Bytes data(140);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(req->job(Cat(Header('A', 'D', 20, 0, 70), data)), Reaction(0x34)); // all in one
    EXPECT_EQ(req->job(Cat(Header('A', 'D', 20, 0, 70), Bytes(data.begin(), data.begin() + 64))), Reaction(0x34));
    EXPECT_EQ(req->job(Cat(Header('A', 'D', 20, 0, 70), Bytes(data.begin(), data.begin() + 128))), Reaction(0));
    EXPECT_EQ(sim->word(Area::DB, 20, 0), 0); // written only when the last piece is in
    EXPECT_EQ(req->job(cont('A', Bytes(data.begin() + 128, data.end()))), contReaction(0));
    EXPECT_EQ(sim->word(Area::DB, 20, 0), 0x0001);
    EXPECT_EQ(sim->word(Area::DB, 20, 69), 0x8A8B);
    const auto jobs = sim->jobs();
    ASSERT_GE(jobs.size(), 2u);
    EXPECT_TRUE(jobs[1].continuation);
    EXPECT_EQ(jobs[1].header, (Bytes{0xFF, 0x00, 'E', 'D'}));
}

// Pieces out of step with the transfer they continue: each is refused, the transfer ends
// (its correct next piece then has no command either) and no memory is written.
TEST_F(SimLine, ARealCpRefusesPiecesOutOfStep)
{
    start(s5sim::Options{.maxData = 8});
    for (int i = 0; i < 10; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(0x0100 + i));
    auto cont = [](char command, char area, const Bytes &data = {}) {
        return Cat({0xFF, 0x00, uint8_t(command), uint8_t(area)}, data);
    };
    auto contReaction = [](uint8_t error, const Bytes &data = {}) {
        return Telegram(Cat({0xFF, 0x00, 0x00, error}, data));
    };
    const Bytes fetch10 = Header('E', 'D', 10, 0, 10); // 20 bytes: pieces of 8, 8, 4
    const Bytes send10 = Cat(Header('A', 'D', 20, 0, 10), Bytes(8, 0x11));
    const struct {
        const char *name;
        Bytes first;
        Bytes wrong;
        uint8_t error;
        Bytes next; // the piece that would have been right
    } cases[] = {
        {"FETCH continued for another area", fetch10, cont('E', 'M'), 0x36, cont('E', 'D')},
        {"FETCH continued as a SEND", fetch10, cont('A', 'D', Bytes(8, 0x22)), 0x36, cont('E', 'D')},
        {"SEND continued for another area", send10, cont('A', 'M', Bytes(8, 0x22)), 0x36,
         cont('A', 'D', Bytes(8, 0x22))},
        {"SEND continued as a FETCH", send10, cont('E', 'D'), 0x36, cont('A', 'D', Bytes(8, 0x22))},
        {"SEND middle piece shorter than the piece size", send10, cont('A', 'D', Bytes(4, 0x22)), 0x34,
         cont('A', 'D', Bytes(8, 0x22))},
        {"SEND middle piece longer than the piece size", send10, cont('A', 'D', Bytes(10, 0x22)), 0x34,
         cont('A', 'D', Bytes(8, 0x22))},
        {"SEND middle piece empty", send10, cont('A', 'D'), 0x34, cont('A', 'D', Bytes(8, 0x22))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool fetch = c.first[2] == 'E';
        ASSERT_EQ(req->job(c.first), fetch ? Reaction(0, {0x01, 0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x03}) : Reaction(0));
        EXPECT_EQ(req->job(c.wrong), contReaction(c.error));
        EXPECT_EQ(req->job(c.next), contReaction(0x36)); // the transfer ended with the refusal
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(sim->word(Area::DB, 20, i), 0) << i;
    }
    // The refusals left the CP in step: a whole SEND in three pieces is written.
    ASSERT_EQ(req->job(send10), Reaction(0));
    ASSERT_EQ(req->job(cont('A', 'D', Bytes(8, 0x22))), contReaction(0));
    EXPECT_EQ(sim->word(Area::DB, 20, 0), 0);
    ASSERT_EQ(req->job(cont('A', 'D', Bytes(4, 0x33))), contReaction(0));
    EXPECT_EQ(sim->word(Area::DB, 20, 0), 0x1111);
    EXPECT_EQ(sim->word(Area::DB, 20, 4), 0x2222);
    EXPECT_EQ(sim->word(Area::DB, 20, 9), 0x3333);
}

TEST_F(SimLine, AHighPriorityCpMeetsARequestWithItsOwnStx)
{
    start(s5sim::Options{.collideEvery = 1});
    req->send({STX});
    EXPECT_EQ(req->receive(1), Bytes{STX}); // its own, against ours
    req->send({DLE});                       // we give way
    const Bytes own = req->receiveTelegram();
    EXPECT_FALSE(own.empty());
    req->send({DLE});
    ASSERT_TRUE(sim->jobs().empty());
    for (int i = 0; i < kAnswerMs && sim->collisions() == 0; ++i) // it counts on our final DLE
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sim->collisions(), 1u);
}

// Jobs of its own, with the test as the requester that serves them: a job that breaks off on
// the line is logged as failed and the next period tries again; a broken reaction is refused
// with NAK and taken when repeated; a FETCH longer than one reaction goes on with
// continuation commands until all its words are in.
TEST_F(SimLine, OwnJobsFailRetryAndContinue)
{
    s5sim::Options opt;
    opt.push = {s5sim::PeriodicJob{20, 1, 1, 50}};
    start(opt);
    sim->setWord(Area::DB, 20, 1, 0x10FF);
    const Bytes send = Telegram({0x00, 0x00, 'A', 'D', 20, 1, 0x00, 0x01, 0xFF, 0xFF, 0x10, 0xFF});
    // 1: refused at once.
    ASSERT_EQ(req->receive(1), Bytes{STX});
    req->send({NAK});
    // 2: our STX crosses its own (it keeps waiting for our DLE), then its telegram is refused.
    ASSERT_EQ(req->receive(1), Bytes{STX});
    req->send({STX, DLE});
    EXPECT_EQ(req->receiveTelegram(), send);
    req->send({NAK});
    // 3: served, with error number 0x0A; the reaction's first try has a wrong block check.
    ASSERT_EQ(req->receive(1), Bytes{STX});
    req->send({DLE});
    EXPECT_EQ(req->receiveTelegram(), send);
    req->send({DLE, STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    Bytes broken = Reaction(0x0A);
    broken.back() ^= 0xFF;
    req->send(broken);
    EXPECT_EQ(req->receive(1), Bytes{NAK});
    req->send({STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    req->send(Reaction(0x0A));
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    ASSERT_TRUE(sim->waitForOwnJobs(3, kAnswerMs));
    const auto jobs = sim->ownJobs();
    const struct {
        bool completed;
        uint8_t error;
        const char *failure;
    } expected[] = {{false, 0, "no DLE to our STX"}, {false, 0, "telegram not acknowledged"}, {true, 0x0A, ""}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(jobs[i].command, 'A');
        EXPECT_EQ(jobs[i].db, 20);
        EXPECT_EQ(jobs[i].start, 1);
        EXPECT_EQ(jobs[i].words, 1);
        EXPECT_EQ(jobs[i].completed, expected[i].completed) << i;
        EXPECT_EQ(jobs[i].errorNumber, expected[i].error) << i;
        EXPECT_EQ(jobs[i].failure, expected[i].failure) << i;
    }

    opt.push.clear();
    opt.pull = {s5sim::PeriodicJob{21, 0, 3, 50}};
    start(opt);
    ASSERT_EQ(req->receive(1), Bytes{STX});
    req->send({DLE});
    EXPECT_EQ(req->receiveTelegram(), Telegram({0x00, 0x00, 'E', 'D', 21, 0, 0x00, 0x03, 0xFF, 0xFF}));
    req->send({DLE, STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    req->send(Reaction(0, {0x10, 0x03, 0xFF, 0x10}));
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    ASSERT_EQ(req->receive(1), Bytes{STX}); // the continuation command, at once
    req->send({DLE});
    EXPECT_EQ(req->receiveTelegram(), Telegram({0xFF, 0x00, 'E', 'D'}));
    req->send({DLE, STX});
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    req->send(Telegram({0xFF, 0x00, 0x00, 0x00, 0xAB, 0xCD}));
    EXPECT_EQ(req->receive(1), Bytes{DLE});
    ASSERT_TRUE(sim->waitForOwnJobs(1, kAnswerMs));
    EXPECT_TRUE(sim->ownJobs()[0].completed);
    EXPECT_EQ(sim->ownJobs()[0].errorNumber, 0);
    EXPECT_EQ(sim->word(Area::DB, 21, 0), 0x1003);
    EXPECT_EQ(sim->word(Area::DB, 21, 1), 0xFF10);
    EXPECT_EQ(sim->word(Area::DB, 21, 2), 0xABCD);
}

// A PLC program's SEND with a coordination flag: the flag is in the header, and a refusal
// with 0x2A (the flag is still set on the requester's side) is followed by the same SEND
// soon, not a period later.
TEST_F(SimLine, OwnJobWithAFlagIsSentAgainAfter0x2A)
{
    s5sim::Options opt;
    opt.push = {s5sim::PeriodicJob{20, 1, 1, 2000, 5, 2}};
    start(opt);
    sim->setWord(Area::DB, 20, 1, 0x1234);
    const Bytes send = Telegram({0x00, 0x00, 'A', 'D', 20, 1, 0x00, 0x01, 5, 2, 0x12, 0x34});
    for (uint8_t error : {uint8_t{0x2A}, uint8_t{0x00}}) {
        // The retry is due 100 ms after the refusal; the next period only 2 s later.
        ASSERT_EQ(req->receive(1, error ? kAnswerMs : 1500), Bytes{STX}) << int(error);
        req->send({DLE});
        EXPECT_EQ(req->receiveTelegram(), send);
        req->send({DLE, STX});
        EXPECT_EQ(req->receive(1), Bytes{DLE});
        req->send(Reaction(error));
        EXPECT_EQ(req->receive(1), Bytes{DLE});
    }
    ASSERT_TRUE(sim->waitForOwnJobs(2, kAnswerMs));
    const auto jobs = sim->ownJobs();
    EXPECT_TRUE(jobs[0].completed);
    EXPECT_EQ(jobs[0].errorNumber, 0x2A);
    EXPECT_TRUE(jobs[1].completed);
    EXPECT_EQ(jobs[1].errorNumber, 0);
}

// The requester's DLE to a piece of a job of ours is lost: the simulator leaves the
// reaction's STX unanswered and sends the same piece again, as a PLC does; the job then
// ends normally.
TEST_F(SimLine, OwnJobRepeatsAPieceWhoseDleWasLost)
{
    s5sim::Options opt;
    opt.maxData = 2;
    opt.push = {s5sim::PeriodicJob{20, 0, 2, 500}};
    start(opt);
    sim->setWords(20, 0, {0x0102, 0x0304});
    s5sim::Fault f;
    f.kind = s5sim::FaultKind::LostDle;
    f.count = 1; // the continuation telegram
    f.delayMs = 600;
    sim->injectFault(f);
    const Bytes first = Telegram({0x00, 0x00, 'A', 'D', 20, 0, 0x00, 0x02, 0xFF, 0xFF, 0x01, 0x02});
    const Bytes piece = Telegram({0xFF, 0x00, 'A', 'D', 0x03, 0x04});
    auto telegramAndReaction = [&](const Bytes &telegram, uint8_t head) {
        ASSERT_EQ(req->receive(1), Bytes{STX});
        req->send({DLE});
        EXPECT_EQ(req->receiveTelegram(), telegram);
        req->send({DLE, STX});
        EXPECT_EQ(req->receive(1), Bytes{DLE});
        req->send(Telegram({head, 0x00, 0x00, 0x00}));
        EXPECT_EQ(req->receive(1), Bytes{DLE});
    };
    telegramAndReaction(first, 0x00);
    // The continuation: our reaction's STX goes unanswered ...
    ASSERT_EQ(req->receive(1), Bytes{STX});
    req->send({DLE});
    EXPECT_EQ(req->receiveTelegram(), piece);
    req->send({DLE, STX});
    EXPECT_EQ(req->drain(), Bytes{});
    // ... and the piece comes again, this time taken with its reaction.
    telegramAndReaction(piece, 0xFF);
    ASSERT_TRUE(sim->waitForOwnJobs(1, kAnswerMs));
    EXPECT_TRUE(sim->ownJobs()[0].completed);
    EXPECT_EQ(sim->ownJobs()[0].errorNumber, 0);
    EXPECT_EQ(sim->pendingFaults(), 0u);
}

// A real CP's reaction delay holds back the reaction to every telegram it serves, a
// continuation's as well.
TEST_F(SimLine, ReactionDelayHoldsBackEveryReaction)
{
    s5sim::Options opt;
    opt.maxData = 2;
    opt.reactionDelayMs = 400;
    start(opt);
    sim->setWords(10, 0, {0x0102, 0x0304});
    const struct {
        Bytes request;
        Bytes reaction;
    } pieces[] = {{{0x00, 0x00, 'E', 'D', 10, 0, 0x00, 0x02, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00, 0x01, 0x02}},
                  {{0xFF, 0x00, 'E', 'D'}, {0xFF, 0x00, 0x00, 0x00, 0x03, 0x04}}};
    for (const auto &p : pieces) {
        req->send({STX});
        ASSERT_EQ(req->receive(1), Bytes{DLE});
        req->send(Telegram(p.request));
        ASSERT_EQ(req->receive(1), Bytes{DLE});
        EXPECT_EQ(req->receive(1, 200), Bytes{}); // still working on it
        ASSERT_EQ(req->receive(1), Bytes{STX});
        req->send({DLE});
        EXPECT_EQ(req->receiveTelegram(), Telegram(p.reaction));
        req->send({DLE});
    }
}

TEST_F(SimLine, AccessorsIgnoreOutOfRangeArguments)
{
    const int bad[] = {-1, 256, 1 << 30, -(1 << 30)};
    for (int i : bad) {
        sim->setWord(Area::DB, i, 0, 1);
        sim->setWord(Area::DB, 0, i, 1);
        sim->setWord(Area::T, 0, i, 1);
        sim->setByte(Area::M, i, 1);
        sim->setBlockExists(i, true);
        EXPECT_EQ(sim->word(Area::DB, i, 0), 0);
        EXPECT_EQ(sim->word(Area::Z, 0, i), 0);
        EXPECT_EQ(sim->byte(Area::PA, i), 0);
        EXPECT_FALSE(sim->blockExists(i));
    }
    // Bytes have no data block and words no byte address.
    sim->setByte(Area::DB, 0, 1);
    sim->setByte(Area::T, 0, 1);
    EXPECT_EQ(sim->byte(Area::DB, 0), 0);
    EXPECT_EQ(sim->word(Area::T, 0, 0), 0);
    // Word access to a byte area covers two bytes, high byte first.
    sim->setWord(Area::E, 0, 8, 0x1234);
    EXPECT_EQ(sim->byte(Area::E, 8), 0x12);
    EXPECT_EQ(sim->byte(Area::E, 9), 0x34);
    EXPECT_EQ(sim->word(Area::E, 0, 8), 0x1234);
    EXPECT_EQ(sim->word(Area::E, 0, 255), 0); // would reach past the end
    EXPECT_FALSE(sim->blockExists(0));
    EXPECT_TRUE(sim->blockExists(1));
    EXPECT_TRUE(sim->blockExists(255));
}

TEST_F(SimLine, MemoryChangesWhileServing)
{
    // A test thread keeps changing a word while the line reads it: every answer is one of the
    // values written, never a torn mix.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint16_t v = 0; !done.load(); ++v)
            sim->setWord(Area::DB, 5, 0, (v & 1) ? 0xFFFF : 0x0000);
    });
    for (int i = 0; i < 20; ++i) {
        Bytes r = req->job(Header('E', 'D', 5, 0, 1));
        EXPECT_TRUE(r == Reaction(0, {0xFF, 0xFF}) || r == Reaction(0, {0x00, 0x00}));
    }
    done = true;
    writer.join();
}

TEST_F(SimLine, WaitForJobsIsBounded)
{
    EXPECT_FALSE(sim->waitForJobs(1, 50));
    std::thread t([&] { req->job(Header('E', 'D', 1, 0, 1)); });
    EXPECT_TRUE(sim->waitForJobs(1, 10000));
    t.join();
    sim->clearJobs();
    EXPECT_TRUE(sim->jobs().empty());
}

TEST(SimPacing, ReactionTakesItsCharacterTimes)
{
    // 135 characters of reaction and 15 of request at 2400 baud, 11 bits each: 688 ms on a
    // real line. Only a generous lower bound is checked.
    s5sim::Simulator sim({.paceBaud = 2400});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    for (int i = 0; i < 64; ++i)
        sim.setWord(Area::DB, 3, i, static_cast<uint16_t>(0x0100 + i));
    auto t0 = std::chrono::steady_clock::now();
    Bytes r = req.job(Header('E', 'D', 3, 0, 64));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    Bytes data;
    for (int i = 0; i < 64; ++i)
        data = Cat(data, {0x01, static_cast<uint8_t>(i)});
    EXPECT_EQ(r, Telegram(Cat({0, 0, 0, 0}, data)));
    EXPECT_GE(ms, 500);
}

TEST(SimStop, PromptInTheMiddleOfAJob)
{
    s5sim::Simulator sim;
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.injectFault({.kind = s5sim::FaultKind::Delay, .delayMs = 600000});
    req.send({STX});
    ASSERT_EQ(req.receive(1), Bytes{DLE});
    req.send(Telegram(Header('E', 'D', 1, 0, 1)));
    ASSERT_EQ(req.receive(1), Bytes{DLE});
    ASSERT_TRUE(sim.waitForJobs(1, kAnswerMs));
    // The reaction is ten minutes away; stop must not wait for it.
    auto t0 = std::chrono::steady_clock::now();
    sim.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // The line is closed: the requester sees a hang-up once its own descriptor is the last.
    // A second stop and a restart on a new pty are fine.
    sim.stop();
    std::string again = sim.openPty();
    ASSERT_FALSE(again.empty());
    Requester req2(again);
    EXPECT_EQ(req2.job(Header('E', 'D', 1, 0, 1)), Telegram({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sim.jobs().size(), 2u); // the log outlives the restart
}

TEST(SimStop, DestroyWhileIdleAndWhileReceiving)
{
    {
        s5sim::Simulator sim;
        ASSERT_FALSE(sim.openPty().empty());
    }
    {
        s5sim::Simulator sim({.charTimeoutMs = 600000, .charDelayMs = 600000});
        std::string path = sim.openPty();
        ASSERT_FALSE(path.empty());
        Requester req(path);
        req.send({STX});
        ASSERT_EQ(req.receive(1), Bytes{DLE});
        req.send({0x00, 0x00}); // half a header, then the simulator goes away
    }
    s5sim::Simulator never; // never opened: destruction has nothing to stop
    EXPECT_TRUE(never.jobs().empty());
}

TEST(SimLog, CallbackSeesEveryJobEvenWithoutAKeptLog)
{
    s5sim::Simulator sim({.keepLog = false});
    std::mutex mu;
    std::vector<std::pair<char, uint8_t>> seen;
    sim.onJob([&](const s5sim::LoggedJob &j) {
        std::lock_guard lk(mu);
        seen.emplace_back(j.area, j.errorNumber);
    });
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    EXPECT_EQ(req.job(Header('E', 'M', 0, 0, 1)), Telegram({0, 0, 0, 0, 0}));
    EXPECT_EQ(req.job(Header('E', 'Q', 0, 0, 1)), Telegram({0, 0, 0, 0x10}));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seen, (std::vector<std::pair<char, uint8_t>>{{'M', 0x00}, {'Q', 0x10}}));
    }
    EXPECT_TRUE(sim.jobs().empty());
    EXPECT_TRUE(sim.rawReceived().empty());
    EXPECT_FALSE(sim.waitForJobs(1, 10));
}

TEST(SimRobustness, RandomRequestsGetWellFormedReactions)
{
    // Random headers (mostly near-valid) over the whole range: every reaction is a proper
    // telegram whose error number is one of the known ones, and a successful FETCH carries
    // exactly the requested amount of data.
    s5sim::Simulator sim({.charTimeoutMs = 300});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.setBlockExists(9, false);
    std::mt19937 rng(11);
    const char letters[] = "DEAMTZPXd";
    for (int i = 0; i < 300; ++i) {
        const bool fetch = rng() % 2;
        const char area = letters[rng() % 9];
        const uint8_t db = static_cast<uint8_t>(rng() % 16);
        const uint8_t start = static_cast<uint8_t>(rng());
        const uint8_t length = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8);
        Bytes content = Header(fetch ? 'E' : (rng() % 8 ? 'A' : 'X'), area, db, start, length);
        if (rng() % 10 == 0)
            content.resize(rng() % 10);
        const size_t unit = (area == 'D' || area == 'T' || area == 'Z') ? 2 : 1;
        size_t payload = fetch ? 0 : length * unit;
        if (rng() % 5 == 0)
            payload = rng() % 20;
        for (size_t k = 0; k < payload; ++k)
            content.push_back(static_cast<uint8_t>(rng() % 3 ? rng() : DLE));

        Bytes r = req.job(content);
        ASSERT_GE(r.size(), 7u) << i;
        Bytes body(r.begin(), r.end() - 3);
        // Un-double the body and check the frame.
        Bytes plain;
        for (size_t k = 0; k < body.size(); ++k) {
            plain.push_back(body[k]);
            if (body[k] == DLE) {
                ASSERT_LT(k + 1, body.size());
                ASSERT_EQ(body[k + 1], DLE);
                ++k;
            }
        }
        EXPECT_EQ(r[r.size() - 3], DLE);
        EXPECT_EQ(r[r.size() - 2], ETX);
        EXPECT_EQ(r.back(), Xor(Bytes(r.begin(), r.end() - 1)));
        ASSERT_GE(plain.size(), 4u);
        const uint8_t error = plain[3];
        EXPECT_TRUE(error == 0 || error == 0x0A || error == 0x0C || error == 0x10 || error == 0x16 || error == 0x34)
            << int(error);
        if (error == 0 && fetch)
            EXPECT_EQ(plain.size() - 4, length * unit);
        else
            EXPECT_EQ(plain.size(), 4u);
        if (error == 0) {
            EXPECT_NE(area, 'X');
            EXPECT_GT(length, 0);
            EXPECT_LE(start + length, area == 'D' ? 2048 : 256);
            EXPECT_FALSE(area == 'D' && (db == 0 || db == 9));
        }
    }
}

TEST(SimRobustness, LineNoiseWithStxDoesNotStopService)
{
    s5sim::Simulator sim({.charTimeoutMs = 50});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    std::mt19937 rng(3);
    for (int round = 0; round < 5; ++round) {
        Bytes noise;
        for (int i = 0; i < 600; ++i)
            noise.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? (rng() % 2 ? STX : DLE) : rng()));
        req.send(noise);
        req.drain(); // whatever the simulator answered to it
        EXPECT_EQ(req.job(Header('E', 'Z', 0, 0, 1)), Telegram({0, 0, 0, 0, 0, 0})) << round;
    }
}

} // namespace
