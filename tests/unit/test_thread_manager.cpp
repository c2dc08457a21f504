// The polling thread's end without a join, as an unload under a loader lock needs it.
#include "items/thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace sondrik;

namespace {

struct Cycles {
    std::mutex lock;
    std::condition_variable cv;
    int count = 0;
    bool inCycle = false;
    bool hold = false; // a cycle waits while this is set

    static bool Run(void *context)
    {
        auto *c = static_cast<Cycles *>(context);
        std::unique_lock<std::mutex> lk(c->lock);
        c->inCycle = true;
        ++c->count;
        c->cv.notify_all();
        c->cv.wait(lk, [c] { return !c->hold; });
        c->inCycle = false;
        return true;
    }

    // Waits (bounded) until at least n cycles have started.
    bool WaitForCount(int n)
    {
        std::unique_lock<std::mutex> lk(lock);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

} // namespace

TEST(ThreadManager, EndDetachedReturnsOnceTheLoopHasEnded)
{
    Cycles cycles;
    WakeSignal wake;
    auto *t = new TThreadManager(&Cycles::Run, &cycles, wake);
    t->Start(false);
    ASSERT_TRUE(cycles.WaitForCount(3));
    ASSERT_TRUE(t->EndDetached(30000));
    int countAtEnd = 0;
    {
        std::lock_guard<std::mutex> g(cycles.lock);
        EXPECT_FALSE(cycles.inCycle); // no cycle runs any more
        countAtEnd = cycles.count;
    }
    delete t; // no join left to do
    std::lock_guard<std::mutex> g(cycles.lock);
    EXPECT_EQ(cycles.count, countAtEnd);
}

TEST(ThreadManager, EndDetachedGivesUpWhileACycleHangs)
{
    Cycles cycles;
    {
        std::lock_guard<std::mutex> g(cycles.lock);
        cycles.hold = true;
    }
    WakeSignal wake;
    TThreadManager t(&Cycles::Run, &cycles, wake);
    t.Start(false);
    ASSERT_TRUE(cycles.WaitForCount(1));
    EXPECT_FALSE(t.EndDetached(50)); // the cycle still holds: the object must stay
    {
        std::lock_guard<std::mutex> g(cycles.lock);
        cycles.hold = false;
    }
    cycles.cv.notify_all();
    // The thread ends with its cycle; the destructor joins it as usual.
}
