// Starting polling when the system cannot create the thread.
#include "channel/channel.h"
#include "items/thread_manager.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>

using sondrik::TThreadManager;
using sondrik::TV5EV512;

TEST(PollingStart, NoThreadMeansNotStarted)
{
    testsupport::PtyPair pty;
    TV5EV512 ch;
    ASSERT_TRUE(ch.Port.SetDevice(pty.path()));
    ASSERT_TRUE(ch.OpenComm());
    TThreadManager::FailNextStart = true;
    EXPECT_FALSE(ch.StartPolling());
    EXPECT_FALSE(ch.IsPolling());
    EXPECT_FALSE(ch.StopPolling());
    // The next start works as usual.
    EXPECT_TRUE(ch.StartPolling());
    EXPECT_TRUE(ch.IsPolling());
    EXPECT_TRUE(ch.CloseComm());
    EXPECT_FALSE(ch.IsPolling());
}
