// The end of a channel: waits in progress end at once and the destructor lets the calls
// inside leave; a channel a program makes for itself leaves the library's channels alone.
#include "channel/channel.h"
#include "items/item_table.h"
#include "items/pages_waits.h"
#include "sondrik.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

using namespace sondrik;

TEST(ChannelLifetime, DestroyingAChannelEndsItsWaitsAndLetsTheCallsLeave)
{
    auto ch = std::make_unique<TV5EV512>();
    ASSERT_EQ(AddItem(*ch, ItemFields{0, 0, 1, 0, 1}), 0);
    ASSERT_EQ(AddItem(*ch, ItemFields{0, 0, 1, 1, 1}), 1);
    TV5EV512 *channel = ch.get(); // the waiters hold the channel, not the owner
    std::promise<void> readInside, writeInside;
    // Each waiter counts itself in as the exports do; nobody polls, so only the end of the
    // channel can end the waits before their minute is over.
    auto reader = std::async(std::launch::async, [&] {
        TV5EV512::CallScope in(*channel);
        readInside.set_value();
        return WaitReadValue(*channel, 0, 60000);
    });
    auto writer = std::async(std::launch::async, [&] {
        TV5EV512::CallScope in(*channel);
        writeInside.set_value();
        return WaitWriteValue(*channel, 1, 5, 60000);
    });
    readInside.get_future().wait();
    writeInside.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    ch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(reader.get(), -1);
    EXPECT_FALSE(writer.get());
}

TEST(ChannelLifetime, AChannelOfTheProgramsOwnLeavesTheLibrarysChannelsWorking)
{
    { TV5EV512 own; }
    EXPECT_FALSE(LibraryEnding.load());
    EXPECT_TRUE(RK512_SetParam(4, 500, 10, 1000, 2, true, false));
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(4, &p));
    EXPECT_EQ(p.TimeOut, 500);
    RK512_SetParam(4, 1000, 10, 5000, 2, true, false);
}
