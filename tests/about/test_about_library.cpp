// RK512_AboutBox through the shared library where no dialog can be shown, and the library's
// independence from any GUI library.
#include "sondrik.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

using namespace std::chrono_literals;

namespace {

// The call runs on a thread of its own, so that a hang fails the test instead of the run.
bool ReturnsAtOnce()
{
    auto call = std::async(std::launch::async, [] { RK512_AboutBox(); });
    return call.wait_for(60s) == std::future_status::ready;
}

class AboutWithoutScreen : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        if (const char *d = std::getenv("DISPLAY"))
            saved_ = d, hadDisplay_ = true;
    }
    void TearDown() override
    {
        if (hadDisplay_)
            setenv("DISPLAY", saved_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    std::string saved_;
    bool hadDisplay_ = false;
};

// nullptr: no DISPLAY at all; "": set but empty; the rest name displays that do not exist,
// so the plugin is loaded and fails to connect.
TEST_P(AboutWithoutScreen, CallReturnsAtOnce)
{
    if (GetParam() == nullptr)
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", GetParam(), 1);
    EXPECT_TRUE(ReturnsAtOnce());
    // And again: nothing was left marked as open.
    EXPECT_TRUE(ReturnsAtOnce());
}

INSTANTIATE_TEST_SUITE_P(Displays, AboutWithoutScreen,
                         ::testing::Values(nullptr, "", "unix:59999", "/nonexistent/socket:0"));

TEST(AboutLibrary, LinksNoGuiLibrary)
{
    const std::string cmd = std::string("objdump -p ") + SONDRIK_LIBRARY + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string needed;
    char line[512];
    int entries = 0;
    while (fgets(line, sizeof line, p)) {
        const std::string l = line;
        if (l.find("NEEDED") != std::string::npos) {
            needed += l;
            ++entries;
        }
    }
    ASSERT_EQ(pclose(p), 0) << "objdump failed";
    ASSERT_GT(entries, 0) << "no dependencies listed: not a shared library?";
    for (const char *gui : {"libX11", "libxcb", "libXext", "libQt", "libgtk", "libwayland"})
        EXPECT_EQ(needed.find(gui), std::string::npos) << needed;
}

} // namespace
