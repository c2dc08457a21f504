// The responding side of RK 512: header checks, served data, reactions and continuation,
// as pure telegram-in, reaction-out steps.
#include "channel/served_data.h"
#include "protocol/responder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sondrik;

namespace {

Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

std::vector<int> Words(const ServedData &d, int db, int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    EXPECT_EQ(d.Read(db, 0, n, v.data(), n * 4), 0);
    return v;
}

struct Step {
    Bytes telegram;
    Bytes reaction;
    bool finished;
    int error; // record's error when finished
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<int> db20; // DB20 afterwards (written only by SENDs that were served)
};

// DB20: 4 words, read and write, holding 0x1111 0x2222 0x3333 0x4444 at first.
// DB21: 2 words, read only. DB22: 2 words, write only.
const Case kCases[] = {
    {"send one telegram",
     {{B({0, 0, 'A', 'D', 20, 1, 0, 2, 0xFF, 0xFF, 0xAB, 0xCD, 0x10, 0x10}), B({0, 0, 0, 0}), true, 0}},
     {0x1111, 0xABCD, 0x1010, 0x4444}},
    {"send in three pieces, stored only with the last",
     {{B({0, 0, 'A', 'D', 20, 0, 0, 3, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0}), false, 0},
      {B({0xFF, 0, 'A', 'D', 3, 4}), B({0xFF, 0, 0, 0}), false, 0},
      {B({0xFF, 0, 'A', 'D', 5, 6}), B({0xFF, 0, 0, 0}), true, 0}},
     {0x0102, 0x0304, 0x0506, 0x4444}},
    {"fetch one telegram",
     {{B({0, 0, 'E', 'D', 20, 2, 0, 2, 0xFF, 0xFF}), B({0, 0, 0, 0, 0x33, 0x33, 0x44, 0x44}), true, 0}},
     {0x1111, 0x2222, 0x3333, 0x4444}},
    {"fetch in pieces of four bytes",
     {{B({0, 0, 'E', 'D', 20, 0, 0, 3, 0xFF, 0xFF}), B({0, 0, 0, 0, 0x11, 0x11, 0x22, 0x22}), false, 0},
      {B({0xFF, 0, 'E', 'D'}), B({0xFF, 0, 0, 0, 0x33, 0x33}), true, 0}},
     {0x1111, 0x2222, 0x3333, 0x4444}},
    {"block not served", {{B({0, 0, 'E', 'D', 30, 0, 0, 1, 0xFF, 0xFF}), B({0, 0, 0, 0x0A}), true, 0x0A}}, {}},
    {"write to a read-only block",
     {{B({0, 0, 'A', 'D', 21, 0, 0, 1, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0x0A}), true, 0x0A}}, {}},
    {"read of a write-only block", {{B({0, 0, 'E', 'D', 22, 0, 0, 1, 0xFF, 0xFF}), B({0, 0, 0, 0x0A}), true, 0x0A}}, {}},
    {"past the end", {{B({0, 0, 'A', 'D', 20, 3, 0, 2, 0xFF, 0xFF, 1, 2, 3, 4}), B({0, 0, 0, 0x0C}), true, 0x0C}}, {}},
    {"area other than D", {{B({0, 0, 'E', 'M', 20, 0, 0, 1, 0xFF, 0xFF}), B({0, 0, 0, 0x10}), true, 0x10}}, {}},
    {"command other than A or E", {{B({0, 0, 'X', 'D', 20, 0, 0, 1, 0xFF, 0xFF}), B({0, 0, 0, 0x16}), true, 0x16}}, {}},
    {"header shorter than ten bytes", {{B({0, 0, 'E', 'D', 20, 0, 0, 1, 0xFF}), B({0, 0, 0, 0x34}), true, 0x34}}, {}},
    {"three bytes only", {{B({0, 0, 'E'}), B({0, 0, 0, 0x34}), true, 0x34}}, {}},
    {"send with more data than its header",
     {{B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 1, 2, 3, 4}), B({0, 0, 0, 0x34}), true, 0x34}}, {}},
    {"send without data", {{B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF}), B({0, 0, 0, 0x34}), true, 0x34}}, {}},
    {"fetch with data", {{B({0, 0, 'E', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0x34}), true, 0x34}}, {}},
    {"length zero", {{B({0, 0, 'E', 'D', 20, 0, 0, 0, 0xFF, 0xFF}), B({0, 0, 0, 0x34}), true, 0x34}}, {}},
    {"continuation overrunning its job",
     {{B({0, 0, 'A', 'D', 20, 0, 0, 2, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0}), false, 0},
      {B({0xFF, 0, 'A', 'D', 3, 4, 5, 6}), B({0xFF, 0, 0, 0x34}), true, 0x34}},
     {}},
    {"continuation with no job under way", {{B({0xFF, 0, 'A', 'D', 1, 2}), B({0xFF, 0, 0, 0x36}), true, 0x36}}, {}},
    {"continuation of the other command",
     {{B({0, 0, 'A', 'D', 20, 0, 0, 2, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0}), false, 0},
      {B({0xFF, 0, 'E', 'D'}), B({0xFF, 0, 0, 0x36}), true, 0x36},
      {B({0xFF, 0, 'A', 'D', 3, 4}), B({0xFF, 0, 0, 0x36}), true, 0x36}},
     {}},
    // A reaction is no job: answered, the partner could take the answer for a job again.
    {"a reaction telegram gets no reaction",
     {{B({0, 0, 0, 0x16}), B({}), false, 0},
      {B({0, 0, 'A', 'D', 20, 0, 0, 2, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0}), false, 0},
      {B({0xFF, 0, 0, 0}), B({}), false, 0},
      {B({0xFF, 0, 'A', 'D', 3, 4}), B({0xFF, 0, 0, 0}), true, 0}},
     {0x0102, 0x0304, 0x3333, 0x4444}},
    {"a new command drops the job under way",
     {{B({0, 0, 'A', 'D', 20, 0, 0, 2, 0xFF, 0xFF, 1, 2}), B({0, 0, 0, 0}), false, 0},
      {B({0, 0, 'A', 'D', 20, 3, 0, 1, 0xFF, 0xFF, 9, 9}), B({0, 0, 0, 0}), true, 0},
      {B({0xFF, 0, 'A', 'D', 3, 4}), B({0xFF, 0, 0, 0x36}), true, 0x36}},
     {0x1111, 0x2222, 0x3333, 0x0909}},
};

// The PLC's telegram answered, and a SEND's words stored as the channel does once the PLC
// has taken the reaction.
ServeOutcome RespondAndStore(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &telegram, size_t limit)
{
    ServeOutcome o = Respond(data, job, telegram, limit);
    if (o.store.due)
        o.record.Error = data.Store(o.store.numDb, o.store.start, o.store.bytes, o.store.coordByte, o.store.coordBit);
    return o;
}

class Responder : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(Responder, ReactionsAndData)
{
    const Case &c = GetParam();
    ServedData data;
    ASSERT_TRUE(data.Define(20, 4, RK512_SERVE_READ | RK512_SERVE_WRITE));
    ASSERT_TRUE(data.Define(21, 2, RK512_SERVE_READ));
    ASSERT_TRUE(data.Define(22, 2, RK512_SERVE_WRITE));
    const int init[] = {0x1111, 0x2222, 0x3333, 0x4444};
    ASSERT_EQ(data.Write(20, 0, 4, init, sizeof init), 0);
    TV5EV512::ServedJobUnderWay job;
    for (size_t k = 0; k < c.steps.size(); ++k) {
        const Step &s = c.steps[k];
        const ServeOutcome o = RespondAndStore(data, job, s.telegram, 4);
        EXPECT_EQ(o.reaction, s.reaction) << "step " << k;
        EXPECT_EQ(o.finished, s.finished) << "step " << k;
        if (o.finished) {
            EXPECT_EQ(o.record.Error, s.error) << "step " << k;
        }
    }
    const std::vector<int> expected = c.db20.empty() ? std::vector<int>(init, init + 4) : c.db20;
    EXPECT_EQ(Words(data, 20, 4), expected) << "nothing is written by a refused job";
}

INSTANTIATE_TEST_SUITE_P(Table, Responder, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string n = info.param.name;
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

TEST(ServedCoordination, ASendSetsItsFlagAndIsRefusedUntilTheClientClearsIt)
{
    ServedData data;
    ASSERT_TRUE(data.Define(20, 4, RK512_SERVE_READ | RK512_SERVE_WRITE));
    TV5EV512::ServedJobUnderWay job;
    // Flag byte 7, CPU 2, bit 3.
    const Bytes send = B({0, 0, 'A', 'D', 20, 0, 0, 1, 7, 0x23, 0x12, 0x34});
    ServeOutcome o = RespondAndStore(data, job, send, 128);
    EXPECT_EQ(o.reaction, B({0, 0, 0, 0}));
    EXPECT_EQ(o.record.CoordByte, 7);
    EXPECT_EQ(o.record.CoordBit, 3);
    EXPECT_EQ(o.record.Cpu, 2);
    EXPECT_TRUE(data.FlagSet(7, 3));
    EXPECT_FALSE(data.FlagSet(7, 2));
    const Bytes again = B({0, 0, 'A', 'D', 20, 0, 0, 1, 7, 0x23, 0x56, 0x78});
    o = RespondAndStore(data, job, again, 128);
    EXPECT_EQ(o.reaction, B({0, 0, 0, 0x2A}));
    EXPECT_EQ(Words(data, 20, 1), std::vector<int>{0x1234});
    // FETCH ignores the flag.
    o = RespondAndStore(data, job, B({0, 0, 'E', 'D', 20, 0, 0, 1, 7, 0x23}), 128);
    EXPECT_EQ(o.reaction, B({0, 0, 0, 0, 0x12, 0x34}));
    EXPECT_TRUE(data.ClearFlag(7, 3));
    o = RespondAndStore(data, job, again, 128);
    EXPECT_EQ(o.reaction, B({0, 0, 0, 0}));
    EXPECT_EQ(Words(data, 20, 1), std::vector<int>{0x5678});
    // No flag named: 0xFF, or bit 0xF.
    EXPECT_FALSE(data.FlagSet(255, 0));
    EXPECT_FALSE(data.ClearFlag(0, 15));
}

TEST(ServedData, ClientAccessCodesAndLimits)
{
    ServedData data;
    EXPECT_FALSE(data.Any());
    EXPECT_FALSE(data.Define(0, 4, 3));
    EXPECT_FALSE(data.Define(256, 4, 3));
    EXPECT_FALSE(data.Define(1, 2049, 3));
    EXPECT_FALSE(data.Define(1, 4, 0));
    EXPECT_FALSE(data.Define(1, 4, 4));
    EXPECT_FALSE(data.Define(1, -1, 3));
    ASSERT_TRUE(data.Define(1, 2048, 3));
    EXPECT_TRUE(data.Any());
    int v[4] = {1, 2, 0x12345, -1};
    EXPECT_EQ(data.Write(2, 0, 1, v, sizeof v), kServedBadBlock);
    EXPECT_EQ(data.Write(1, 2046, 3, v, sizeof v), kServedBadRange);
    EXPECT_EQ(data.Write(1, -1, 1, v, sizeof v), kServedBadRange);
    EXPECT_EQ(data.Write(1, 0, 0, v, sizeof v), kServedBadRange);
    EXPECT_EQ(data.Write(1, 0, 4, v, 15), kServedBadBuffer);
    EXPECT_EQ(data.Write(1, 0, 4, nullptr, 16), kServedBadBuffer);
    EXPECT_EQ(data.Write(1, 2044, 4, v, sizeof v), 0);
    int r[4] = {};
    EXPECT_EQ(data.Read(1, 2044, 4, r, sizeof r), 0);
    EXPECT_EQ(r[2], 0x2345);
    EXPECT_EQ(r[3], 0xFFFF);
    EXPECT_EQ(data.Read(1, 2044, 4, r, -4), kServedBadBuffer);
    // Redefining keeps what fits; removing the last block leaves none served.
    ASSERT_TRUE(data.Define(1, 2045, 1));
    EXPECT_EQ(data.Read(1, 2044, 1, r, sizeof r), 0);
    EXPECT_EQ(r[0], 1);
    ASSERT_TRUE(data.Define(1, 0, 0));
    EXPECT_FALSE(data.Any());
}

TEST(ServedData, TheQueueKeepsTheNewestAndNumbersEveryJob)
{
    ServedData data;
    for (int k = 0; k < 1030; ++k) {
        RK512ServedJob j{};
        j.Start = static_cast<int16_t>(k);
        data.Record(j);
    }
    RK512ServedJob j{};
    ASSERT_TRUE(data.Take(j, 0));
    EXPECT_EQ(j.Sequence, 7u); // 1..6 were dropped: the gap tells
    EXPECT_EQ(j.Start, 6);
    int n = 1;
    while (data.Take(j, 0))
        ++n;
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(j.Sequence, 1030u);
    data.Shutdown();
    data.Record(j);
    EXPECT_FALSE(data.Take(j, 10000)); // the channel goes: no wait
}
