// The simulator as the PLC that starts jobs of its own (periodic SEND and FETCH) against a
// library channel that serves data blocks, while the channel polls items of its own.
#include "../support/sim_channel.h"

#include <string>
#include <vector>

using s5sim::Area;
using s5sim::PeriodicJob;
using testsupport::SimChannel;

namespace {

constexpr unsigned kWait = 20000; // generous: waits end as soon as their condition holds

// Words with DLE (0x10) and 0xFF bytes in every position, and DLE ETX pairs.
const std::vector<uint16_t> kPushed = {0x1010, 0x10FF, 0xFF10, 0xFFFF, 0x1003, 0x0310, 0x0000, 0x0102, 0x10FE, 0xEF10};
const std::vector<int> kPulled = {0x1003, 0xFF10, 0x1010, 0xFFFF, 0x0010, 0x1000};

struct Case {
    const char *name;
    uint32_t maxData;    // the simulator's data limit (a real CP) and the channel's
    short telegramLimit; // 0: one telegram each
    uint32_t collideEvery; // the simulator meets every n-th request with a job of its own
};

class SimOwnJobs : public SimChannel, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {} // each test opens the channel once its served blocks exist
    void TearDown() override
    {
        SimChannel::TearDown();
        for (short db : {20, 21})
            RK512_DefineServedBlock(ch, db, 0, 0);
        RK512ServedJob j;
        while (RK512_WaitServedJob(ch, &j, 0)) {
        }
    }
};

} // namespace

// Pushed words land in the served block byte for byte, pulled words in the simulator's
// memory; a block the channel does not serve gets error number 0x0A; the channel's own
// polling runs all the while without an error, and every job of the simulator's is done.
TEST_P(SimOwnJobs, PushAndPullWhilePolling)
{
    const Case &c = GetParam();
    ASSERT_TRUE(RK512_DefineServedBlock(ch, 20, 64, RK512_SERVE_READ | RK512_SERVE_WRITE));
    ASSERT_TRUE(RK512_DefineServedBlock(ch, 21, 8, RK512_SERVE_READ));
    ASSERT_EQ(RK512_WriteServedBlock(ch, 21, 0, static_cast<short>(kPulled.size()), kPulled.data(),
                                     static_cast<int>(kPulled.size() * sizeof(int))),
              0);
    ASSERT_TRUE(RK512_SetTelegramDataLimit(ch, c.telegramLimit));
    for (short i = 0; i < 4; ++i)
        ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, i, 2), i);

    simOptions.maxData = c.maxData;
    simOptions.collideEvery = c.collideEvery;
    simOptions.push = {PeriodicJob{20, 0, static_cast<int>(kPushed.size()), 150}, PeriodicJob{30, 0, 2, 150}};
    simOptions.pull = {PeriodicJob{21, 0, static_cast<int>(kPulled.size()), 150}};
    // Its own memory first: the first job is due a period after the line opens.
    s5sim::Options o = simOptions;
    sim = std::make_unique<s5sim::Simulator>(o);
    for (size_t i = 0; i < kPushed.size(); ++i)
        sim->setWord(Area::DB, 20, static_cast<int>(i), kPushed[i]);
    for (int i = 0; i < 4; ++i)
        sim->setWord(Area::DB, 10, i, static_cast<uint16_t>(0x1010 + i));
    path = sim->openPty();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(RK512_SetCommDevice(ch, path.c_str()));
    ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_SetParam(ch, kTimeOut, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));

    ASSERT_TRUE(sim->waitForOwnJobs(12, kWait)) << sim->ownJobs().size() << " jobs of its own";
    ASSERT_TRUE(RK512_StopPolling(ch));

    int pushes = 0, pulls = 0, refused = 0;
    auto jobs = sim->ownJobs();
    // A job due before the channel had opened its port found no one on the line (opening
    // discards what came before); from the first job answered on, every job is done.
    while (!jobs.empty() && !jobs.front().completed && jobs.front().failure == "no DLE to our STX")
        jobs.erase(jobs.begin());
    for (const s5sim::OwnJob &j : jobs) {
        SCOPED_TRACE(std::string(1, j.command) + " DB" + std::to_string(j.db) + " " + j.failure);
        ASSERT_TRUE(j.completed) << "every job of its own is answered";
        if (j.db == 30) {
            EXPECT_EQ(j.errorNumber, 0x0A);
            ++refused;
        } else {
            EXPECT_EQ(j.errorNumber, 0);
            ++(j.command == 'A' ? pushes : pulls);
        }
    }
    EXPECT_GE(pushes, 2);
    EXPECT_GE(pulls, 2);
    EXPECT_GE(refused, 2);

    std::vector<int> served(kPushed.size());
    ASSERT_EQ(RK512_ReadServedBlock(ch, 20, 0, static_cast<short>(served.size()), served.data(),
                                    static_cast<int>(served.size() * sizeof(int))),
              0);
    for (size_t i = 0; i < kPushed.size(); ++i)
        EXPECT_EQ(served[i], kPushed[i]) << "DB20 DW" << i;
    for (size_t i = 0; i < kPulled.size(); ++i)
        EXPECT_EQ(sim->word(Area::DB, 21, static_cast<int>(i)), kPulled[i]) << "DB21 DW" << i;

    EXPECT_EQ(RK512_ErrorCount(ch), 0);
    for (short i = 0; i < 4; ++i) {
        EXPECT_EQ(RK512_GetValue(ch, i), 0x1010 + i);
        EXPECT_EQ(RK512_GetState(ch, i), 1);
    }
    size_t polls = 0;
    for (const auto &j : sim->jobs())
        polls += j.command == 'E' && j.db == 10;
    EXPECT_GT(polls, 0u) << "the channel polled while the simulator's jobs ran";
    if (c.collideEvery > 0) {
        EXPECT_GT(sim->collisions(), 0u) << "the channel gave way to jobs that met its STX";
    }
}

INSTANTIATE_TEST_SUITE_P(Telegrams, SimOwnJobs,
                         ::testing::Values(Case{"OneTelegramEach", 0, 0, 0}, Case{"RealCpPieces", 8, 8, 0},
                                           Case{"CollisionsAsHighPriority", 0, 0, 3}),
                         [](const auto &info) { return std::string(info.param.name); });
