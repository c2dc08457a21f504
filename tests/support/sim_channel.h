#pragma once
// A library channel opened on the simulator's pseudo-terminal, with short time-outs so
// failure paths end quickly. The channel is put back to its defaults afterwards.
#include "s5sim/simulator.h"
#include "sondrik.h"

#include <gtest/gtest.h>

namespace testsupport {

class SimChannel : public ::testing::Test {
protected:
    static constexpr short ch = 0;
    static constexpr int kTimeOut = 200;

    void SetUp() override { Open(true); }

    void Open(bool blockCheck, bool periphery = false, short attempts = 2)
    {
        s5sim::Options o = simOptions;
        o.blockCheck = blockCheck;
        sim = std::make_unique<s5sim::Simulator>(o);
        path = sim->openPty();
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(RK512_SetCommDevice(ch, path.c_str()));
        ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
        ASSERT_TRUE(RK512_SetParam(ch, kTimeOut, 0, 50, attempts, blockCheck, periphery));
        ASSERT_TRUE(RK512_OpenComm(ch));
    }

    void Reopen(bool blockCheck, bool periphery = false, short attempts = 2)
    {
        RK512_CloseComm(ch);
        sim.reset();
        Open(blockCheck, periphery, attempts);
    }

    void TearDown() override
    {
        RK512_StopPolling(ch);
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_SetActivePage(ch, 0);
        RK512_SetCommDevice(ch, nullptr);
        RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
        RK512_SetTelegramDataLimit(ch, 0);
        sim.reset();
    }

    // The simulator the next Open starts (its block check follows Open's argument).
    s5sim::Options simOptions{true, 0, 1000};
    std::unique_ptr<s5sim::Simulator> sim;
    std::string path;
};

} // namespace testsupport
