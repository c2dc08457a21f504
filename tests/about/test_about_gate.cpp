// The About box's process-wide rules that hold without any display: one dialog at a time
// from any number of threads, and the geometry the dialog is laid out and placed with.
#include "about/about_box.h"
#include "about/about_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace sondrik::about;

namespace {

constexpr auto kGenerous = 30s;

TEST(AboutExclusive, SecondCallWhileOpenReturnsAtOnceAndTheNextOneRunsAgain)
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return RunExclusive([&] {
            entered.set_value();
            released.wait_for(kGenerous);
        });
    });
    ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);

    // From this thread and from another one: refused without running.
    int ran = 0;
    EXPECT_FALSE(RunExclusive([&] { ++ran; }));
    auto other = std::async(std::launch::async, [&] { return RunExclusive([&] { ++ran; }); });
    ASSERT_EQ(other.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(other.get());
    EXPECT_EQ(ran, 0);

    release.set_value();
    ASSERT_EQ(first.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(first.get());

    EXPECT_TRUE(RunExclusive([&] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

// Many threads ask at once. The one that gets in stays in until every other one has been
// turned away, so a check and a set that are not one atomic step let a second one in.
TEST(AboutExclusive, OnlyOneOfManySimultaneousCallersGetsIn)
{
    constexpr int kThreads = 8;
    std::mutex m;
    std::condition_variable cv;
    int refused = 0;
    std::atomic<int> inside{0}, mostInside{0};

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<bool>> callers;
    for (int i = 0; i < kThreads; ++i)
        callers.push_back(std::async(std::launch::async, [&] {
            start.wait();
            const bool ran = RunExclusive([&] {
                const int now = ++inside;
                int seen = mostInside.load();
                while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
                }
                std::unique_lock lock(m);
                cv.wait_for(lock, kGenerous, [&] { return refused == kThreads - 1; });
                --inside;
            });
            if (!ran) {
                std::lock_guard lock(m);
                ++refused;
                cv.notify_all();
            }
            return ran;
        }));
    go.set_value();

    int admitted = 0;
    for (auto &c : callers) {
        ASSERT_EQ(c.wait_for(2 * kGenerous), std::future_status::ready);
        admitted += c.get() ? 1 : 0;
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(refused, kThreads - 1);
    EXPECT_EQ(mostInside.load(), 1);
}

TEST(AboutExclusive, AThrowingDialogDoesNotLeaveTheFlagSet)
{
    EXPECT_THROW(RunExclusive([] { throw std::runtime_error("no window"); }), std::runtime_error);
    bool ran = false;
    EXPECT_TRUE(RunExclusive([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------------------

struct CentreCase {
    int w, h, screenW, screenH;
    Point expected;
};

class AboutCentring : public ::testing::TestWithParam<CentreCase> {};

TEST_P(AboutCentring, PlacesTheWindowOnTheScreen)
{
    const CentreCase &c = GetParam();
    EXPECT_EQ(CentreOnScreen(c.w, c.h, c.screenW, c.screenH), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, AboutCentring,
    ::testing::Values(
        // right = 1279: 639 - 149; bottom = 1023: 511 - 109
        CentreCase{297, 218, 1280, 1024, {490, 402}},
        CentreCase{297, 218, 1024, 768, {362, 274}},
        CentreCase{297, 218, 640, 480, {170, 130}},
        // even sizes: (w + 1) / 2 rounds down
        CentreCase{300, 200, 1280, 1024, {489, 411}},
        // larger than the screen: pinned to the top-left corner
        CentreCase{2000, 1500, 1280, 1024, {0, 0}},
        CentreCase{1280, 1024, 1280, 1024, {0, 0}},
        // fills all but the last pixel of an odd-sized screen: pulling it back from the
        // right edge would push it off the left one, so it stays at 0
        CentreCase{4, 4, 5, 5, {0, 0}},
        CentreCase{1278, 1022, 1279, 1023, {0, 0}}));

TEST(AboutLayout, TemplateMapsToPixelsWithEveryControlInsideTheDialog)
{
    EXPECT_EQ(DialogPixelWidth(), 297);
    EXPECT_EQ(DialogPixelHeight(), 218);
    for (const DialogControl &c : kControls) {
        const PixelRect r = ControlRect(c);
        SCOPED_TRACE(c.id);
        EXPECT_GT(r.w, 0);
        EXPECT_GT(r.h, 0);
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_LE(r.x + r.w, DialogPixelWidth());
        EXPECT_LE(r.y + r.h, DialogPixelHeight());
    }
    // Controls of the template never overlap: a click always has exactly one target.
    for (std::size_t i = 0; i < kControls.size(); ++i)
        for (std::size_t j = i + 1; j < kControls.size(); ++j) {
            const PixelRect a = ControlRect(kControls[i]), b = ControlRect(kControls[j]);
            const bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y ||
                               b.y + b.h <= a.y;
            EXPECT_TRUE(apart) << kControls[i].id << " overlaps " << kControls[j].id;
        }
}

} // namespace
