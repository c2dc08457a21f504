// Injected faults: what the requester sees on the line for each kind, that each job consumes
// one fault, and that the simulator serves normally again afterwards.
#include "s5sim/simulator.h"
#include "requester.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace simtest;
using s5sim::Area;
using s5sim::Fault;
using s5sim::FaultKind;

namespace {

// A parameterised test takes each entry of kCases in turn: it queues the entry's fault, lets the
// entry's lambda play the requester's half of the faulty job, and then runs a read and a write
// that must both succeed. Env gives the lambda the simulator and the requester, plus the steps
// that many exchanges share. Expected answers are mostly built with Telegram and Reaction, so
// comparisons cover DLE doubling and the block check character as well as the data. The separate
// tests after the table cover the order of queued faults, a line without block check, and extreme
// or empty fault arguments.
const Bytes kRead = Header('E', 'D', 10, 0, 1);                     // DB10 DW0 = 0x1234
const Bytes kWrite = Cat(Header('A', 'D', 10, 1, 1), {0xBE, 0xEF}); // DB10 DW1

// Takes undoubled bytes and leaves the framing to Telegram: Reaction(0, {0x12, 0x34}) is 00 00 00
// 00 12 34 10 03 35 on the line, the last byte being the XOR of those before it. Without data it
// is the answer to a SEND or to a refused job.
Bytes Reaction(uint8_t error, const Bytes &data = {})
{
    return Telegram(Cat({0x00, 0x00, 0x00, error}, data));
}

// Holds references only, so the simulator and requester must outlive it. Constness does not reach
// through a reference, which is why const methods and a const Env can still send and receive.
struct Env {
    s5sim::Simulator &sim;
    Requester &req;

    // STX answered with DLE, request sent; returns the simulator's answer to the request.
    Bytes request(const Bytes &content) const
    {
        req.send({STX});
        // The 0xEE returned here matches neither DLE, NAK nor an empty answer, so a failed
        // connection set-up fails the caller's comparison. An empty result would pass for the
        // silence that SilentRequest expects.
        if (req.receive(1) != Bytes{DLE})
            return {0xEE};
        req.send(Telegram(content));
        return req.receive(1);
    }
    // The rest of a job after the request was acknowledged: STX, DLE, reaction, DLE.
    Bytes reaction() const
    {
        // Call this only after request() has returned DLE: that call reads a single byte and
        // leaves the reaction's STX to be read here.
        if (req.receive(1) != Bytes{STX})
            return {0xEE};
        req.send({DLE});
        Bytes r = req.receiveTelegram();
        // Acknowledged without looking at the content, so a deliberately wrong telegram completes
        // the job too; judging the bytes is left to the caller.
        req.send({DLE});
        return r;
    }
};

struct Case {
    const char *name;
    Fault fault;
    std::function<void(const Env &)> exchange; // the faulty job, from the requester's side
    bool written;                              // whether kWrite afterwards finds DW1 changed
};

class SimFault : public ::testing::TestWithParam<Case> {};

TEST_P(SimFault, SeenOnTheLineThenNormalService)
{
    const Case &c = GetParam();
    s5sim::Simulator sim({.charTimeoutMs = 300});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.setWord(Area::DB, 10, 0, 0x1234);
    // Queued only once the requester has the line open, because a SendFirst fault makes the
    // simulator transmit without waiting for a request.
    sim.injectFault(c.fault);

    Env env{sim, req};
    // An ASSERT that fails inside the lambda returns from the lambda only; the checks below still
    // run.
    c.exchange(env);
    EXPECT_EQ(sim.pendingFaults(), 0u);
    EXPECT_EQ(sim.word(Area::DB, 10, 1), c.written ? 0xBEEF : 0x0000);

    // Whatever the fault did, the requester's DLE NAK and a new attempt are served normally.
    req.drain();
    req.send({DLE, NAK});
    EXPECT_EQ(req.job(kRead), Reaction(0, {0x12, 0x34}));
    // The data 10 10 must be doubled on the line, and DW2 is a word that no faulty job touches, so
    // its value can only come from this write.
    EXPECT_EQ(req.job(Cat(Header('A', 'D', 10, 2, 1), {0x10, 0x10})), Reaction(0));
    EXPECT_EQ(sim.word(Area::DB, 10, 2), 0x1010);
    // A lower bound, because the case that gives up during a long delay has already sent a DLE NAK
    // of its own.
    EXPECT_GE(sim.nakCount(), 1u);
}

const Case kCases[] = {
    {"NakStx", {.kind = FaultKind::NakStx},
     [](const Env &e) {
         e.req.send({STX});
         EXPECT_EQ(e.req.receive(1), Bytes{NAK});
         EXPECT_TRUE(e.req.drain().empty());
         EXPECT_TRUE(e.sim.jobs().empty());
     },
     false},
    {"LateDle", {.kind = FaultKind::LateDle, .delayMs = 400},
     [](const Env &e) {
         // Silent at first (a requester with a short time-out gives up), then the DLE; the
         // telegram that follows is served as always.
         e.req.send({STX});
         // 100 ms lies well inside the 400 ms delay, so the line must still be quiet; the next
         // receive then waits for the DLE.
         EXPECT_TRUE(e.req.receive(1, 100).empty());
         EXPECT_EQ(e.req.receive(1), Bytes{DLE});
         e.req.send(Telegram(kWrite));
         EXPECT_EQ(e.req.receive(1), Bytes{DLE});
         EXPECT_EQ(e.reaction(), Reaction(0));
     },
     true},
    {"SilentStx", {.kind = FaultKind::SilentStx},
     [](const Env &e) {
         e.req.send({STX});
         EXPECT_TRUE(e.req.drain().empty());
         EXPECT_TRUE(e.sim.jobs().empty());
     },
     false},
    {"NakRequest", {.kind = FaultKind::NakRequest},
     [](const Env &e) {
         EXPECT_EQ(e.request(kWrite), Bytes{NAK});
         EXPECT_TRUE(e.req.drain().empty());
         // Guards the index below. A request refused with NAK is still logged with its payload,
         // but as not accepted.
         ASSERT_EQ(e.sim.jobs().size(), 1u);
         EXPECT_FALSE(e.sim.jobs()[0].accepted);
         EXPECT_EQ(e.sim.jobs()[0].payload, (Bytes{0xBE, 0xEF}));
     },
     false},
    {"SilentRequest", {.kind = FaultKind::SilentRequest},
     [](const Env &e) {
         EXPECT_TRUE(e.request(kWrite).empty());
         EXPECT_TRUE(e.req.drain().empty());
         ASSERT_EQ(e.sim.jobs().size(), 1u);
         EXPECT_FALSE(e.sim.jobs()[0].accepted);
     },
     false},
    {"NakReaction", {.kind = FaultKind::NakReaction},
     [](const Env &e) {
         EXPECT_EQ(e.request(kWrite), Bytes{DLE});
         // The NAK comes where the reaction's STX belongs. By then the write has been carried out,
         // hence written is true for this case.
         EXPECT_EQ(e.req.receive(1), Bytes{NAK});
         EXPECT_TRUE(e.req.drain().empty());
     },
     true},
    {"SilentReaction", {.kind = FaultKind::SilentReaction},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         EXPECT_TRUE(e.req.drain().empty());
         ASSERT_EQ(e.sim.jobs().size(), 1u);
         EXPECT_TRUE(e.sim.jobs()[0].accepted);
     },
     false},
    {"WrongBcc", {.kind = FaultKind::WrongBcc},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         Bytes expected = Reaction(0, {0x12, 0x34});
         // Only the block check character differs: the correct 0x35 becomes 0xCA, while data and
         // end mark stay intact.
         expected.back() ^= 0xFF;
         EXPECT_EQ(e.reaction(), expected);
     },
     false},
    {"PlcError on FETCH", {.kind = FaultKind::PlcError, .errorNumber = 0x05},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         EXPECT_EQ(e.reaction(), Reaction(0x05));
         EXPECT_EQ(e.sim.jobs()[0].errorNumber, 0x05);
     },
     false},
    {"PlcError on SEND", {.kind = FaultKind::PlcError, .errorNumber = 0x10},
     [](const Env &e) {
         EXPECT_EQ(e.request(kWrite), Bytes{DLE});
         EXPECT_EQ(e.reaction(), Reaction(0x10)); // on the line: 00 00 00 10 10 10 03 bcc
     },
     false},
    {"PlcErrorWithData", {.kind = FaultKind::PlcErrorWithData, .errorNumber = 0x0A},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         EXPECT_EQ(e.reaction(), Reaction(0x0A, {0x12, 0x34}));
     },
     false},
    {"RawReaction", {.kind = FaultKind::RawReaction, .bytes = {0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03, 0x13}},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         // The given bytes go out unchanged, so they must already be doubled and carry their own
         // ending: two data bytes 0x10 as four, then DLE ETX and 0x13.
         EXPECT_EQ(e.reaction(), (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x03, 0x13}));
     },
     false},
    {"RawReaction without end mark", {.kind = FaultKind::RawReaction, .bytes = {0x00, 0x00, 0x00}},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         EXPECT_EQ(e.req.receive(1), Bytes{STX});
         e.req.send({DLE});
         // Without DLE ETX there is no telegram end to read up to, so the bytes are collected
         // until the line falls quiet.
         EXPECT_EQ(e.req.drain(), (Bytes{0x00, 0x00, 0x00}));
     },
     false},
    {"ExtraData", {.kind = FaultKind::ExtraData, .count = 2},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         // The two extra bytes are zeros appended after the real data, and the block check covers
         // them.
         EXPECT_EQ(e.reaction(), Reaction(0, {0x12, 0x34, 0x00, 0x00}));
     },
     false},
    {"ShortData", {.kind = FaultKind::ShortData, .count = 1},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         EXPECT_EQ(e.reaction(), Reaction(0, {0x12}));
     },
     false},
    {"ShortData more than there is", {.kind = FaultKind::ShortData, .count = 1000},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         // The cut stops at the data: with 1000 bytes to remove from 2, the four header bytes
         // remain.
         EXPECT_EQ(e.reaction(), Reaction(0));
     },
     false},
    {"ExtraData on SEND has no effect", {.kind = FaultKind::ExtraData, .count = 2},
     [](const Env &e) {
         EXPECT_EQ(e.request(kWrite), Bytes{DLE});
         // A SEND reaction has no data to extend, yet the fault is still used up, as the check for
         // pending faults after the exchange shows.
         EXPECT_EQ(e.reaction(), Reaction(0));
     },
     true},
    {"Garbage", {.kind = FaultKind::Garbage, .bytes = {0x41, 0x10, 0xFF}},
     [](const Env &e) {
         e.req.send({STX});
         // Sent in place of the DLE and exactly as given: the 0x10 is not doubled and no end mark
         // follows.
         EXPECT_EQ(e.req.drain(), (Bytes{0x41, 0x10, 0xFF}));
         EXPECT_TRUE(e.sim.jobs().empty());
     },
     false},
    {"SendFirst", {.kind = FaultKind::SendFirst},
     [](const Env &e) {
         // Unasked, the simulator opens a connection of its own.
         EXPECT_EQ(e.req.receive(1), Bytes{STX});
         e.req.send({DLE});
         Bytes own = e.req.receiveTelegram();
         // SEND DB1 DW0 with the word 0x1003: DLE ETX inside the data, doubled.
         EXPECT_EQ(own, Telegram({0x00, 0x00, 'A', 'D', 0x01, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03}));
         e.req.send({DLE});
         // The requester's next job is served without a fault.
         EXPECT_EQ(e.req.job(kWrite), Reaction(0));
         // Just the requester's write is counted; the SEND that the simulator started itself does
         // not appear in jobs().
         EXPECT_EQ(e.sim.jobs().size(), 1u);
     },
     true},
    {"SendFirst with given bytes", {.kind = FaultKind::SendFirst, .bytes = {0x01, 0x10, 0x10, 0x02}},
     [](const Env &e) {
         EXPECT_EQ(e.req.receive(1), Bytes{STX});
         e.req.send({DLE});
         // The given bytes are already doubled, and the simulator adds only DLE ETX and the block
         // check. Here that XOR is 0x10, which is sent once, not doubled like data.
         const Bytes sent = {0x01, 0x10, 0x10, 0x02, 0x10, 0x03};
         EXPECT_EQ(e.req.receiveTelegram(), Cat(sent, {Xor(sent)}));
         e.req.send({DLE});
     },
     false},
    {"SendFirst refused by the requester", {.kind = FaultKind::SendFirst},
     [](const Env &e) {
         EXPECT_EQ(e.req.receive(1), Bytes{STX});
         e.req.send({DLE});
         EXPECT_FALSE(e.req.receiveTelegram().empty());
         e.req.send({NAK});
         // After the NAK the simulator does not repeat its telegram.
         EXPECT_TRUE(e.req.drain().empty());
     },
     false},
    {"SendFirst crossed by the requester's STX", {.kind = FaultKind::SendFirst},
     [](const Env &e) {
         EXPECT_EQ(e.req.receive(1), Bytes{STX});
         // Both stations started at once: the requester, of low priority, gives way; the
         // simulator keeps to its telegram and then serves the requester's job.
         e.req.send({STX});
         EXPECT_TRUE(e.req.receive(1, 100).empty()); // no DLE for the requester's STX
         e.req.send({DLE});
         EXPECT_FALSE(e.req.receiveTelegram().empty());
         e.req.send({DLE});
         EXPECT_EQ(e.req.job(kWrite), Reaction(0));
     },
     true},
    {"Delay", {.kind = FaultKind::Delay, .delayMs = 200},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         EXPECT_EQ(e.reaction(), Reaction(0, {0x12, 0x34}));
     },
     false},
    {"Delay beyond the requester's patience", {.kind = FaultKind::Delay, .delayMs = 1000},
     [](const Env &e) {
         EXPECT_EQ(e.request(kRead), Bytes{DLE});
         // The requester gives up before the delay ends: the late reaction is not sent.
         e.req.send({DLE, NAK});
         // 1500 ms outlasts the 1000 ms delay, so a reaction that was merely postponed would show
         // up here.
         EXPECT_TRUE(e.req.drain(1500).empty());
         EXPECT_EQ(e.sim.nakCount(), 1u);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SimFault, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string n;
    // GoogleTest accepts only letters, digits and underscores in these names, so "PlcError on
    // FETCH" becomes PlcError_on_FETCH. Case names must stay distinct after this replacement.
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST(SimFaultQueue, EachJobConsumesOneFault)
{
    s5sim::Simulator sim({.charTimeoutMs = 300});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.setWord(Area::DB, 10, 0, 0x1234);
    sim.injectFault({.kind = FaultKind::NakStx});
    sim.injectFault({.kind = FaultKind::PlcError, .errorNumber = 7});
    sim.injectFault({.kind = FaultKind::ShortData, .count = 2});
    EXPECT_EQ(sim.pendingFaults(), 3u);

    // NakStx is used up by the STX alone, so no request follows it.
    req.send({STX});
    EXPECT_EQ(req.receive(1), Bytes{NAK});
    EXPECT_EQ(req.job(kRead), Reaction(7));
    // Cutting 2 bytes removes the whole word, leaving a reaction that looks like a successful one
    // without data.
    EXPECT_EQ(req.job(kRead), Reaction(0));
    EXPECT_EQ(req.job(kRead), Reaction(0, {0x12, 0x34}));
    EXPECT_EQ(sim.pendingFaults(), 0u);

    sim.injectFault({.kind = FaultKind::NakStx});
    sim.injectFault({.kind = FaultKind::NakStx});
    // If either NakStx were left in the queue, the job below would be refused at its STX.
    sim.clearFaults();
    EXPECT_EQ(req.job(kRead), Reaction(0, {0x12, 0x34}));
}

TEST(SimFaultQueue, SendFirstThenTheNextFaultsInOrder)
{
    s5sim::Simulator sim({.charTimeoutMs = 300});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    // SendFirst also covers the requester's next job, which is served normally; the PlcError
    // behind it waits for the job after that.
    sim.injectFault({.kind = FaultKind::SendFirst});
    sim.injectFault({.kind = FaultKind::PlcError, .errorNumber = 3});

    EXPECT_EQ(req.receive(1), Bytes{STX});
    req.send({DLE});
    EXPECT_FALSE(req.receiveTelegram().empty());
    req.send({DLE});
    EXPECT_EQ(req.job(kRead), Reaction(0, {0x00, 0x00})); // served normally
    EXPECT_EQ(req.job(kRead), Reaction(3));               // the next fault
}

TEST(SimFaultWithoutBlockCheck, WrongBccChangesNothing)
{
    s5sim::Simulator sim({.blockCheck = false});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.injectFault({.kind = FaultKind::WrongBcc});
    // With no block check character on the line there is nothing to falsify: four header bytes,
    // the unset word 0x0000 and DLE ETX arrive as usual.
    EXPECT_EQ(req.job(kRead, false), Telegram({0, 0, 0, 0, 0, 0}, false));
    EXPECT_TRUE(req.drain().empty());
}

TEST(SimFaultBadArguments, HugeCountsAndEmptyBytesDoNotCrash)
{
    s5sim::Simulator sim({.charTimeoutMs = 300});
    std::string path = sim.openPty();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    sim.injectFault({.kind = FaultKind::ExtraData, .count = 0xFFFFFFFFu});
    sim.injectFault({.kind = FaultKind::ShortData, .count = 0xFFFFFFFFu});
    sim.injectFault({.kind = FaultKind::Garbage});
    sim.injectFault({.kind = FaultKind::RawReaction});

    Bytes big = req.job(kRead);
    // An ordinary one-word reaction already has 4 + 2 + 3 = 9 bytes, so this leaves open how far
    // the huge count is cut down.
    EXPECT_GT(big.size(), 8u);
    EXPECT_EQ(req.job(kRead), Reaction(0));
    req.send({STX});
    EXPECT_TRUE(req.drain().empty()); // empty garbage: nothing at all
    // Empty raw reaction: after STX and DLE nothing follows.
    req.send({STX});
    EXPECT_EQ(req.receive(1), Bytes{DLE});
    req.send(Telegram(kRead));
    EXPECT_EQ(req.receive(2), (Bytes{DLE, STX}));
    req.send({DLE});
    EXPECT_TRUE(req.drain().empty());
    // The queue is empty again, and the abandoned raw reaction does not hold up the next job.
    EXPECT_EQ(req.job(kRead), Reaction(0, {0x00, 0x00}));
}

} // namespace
