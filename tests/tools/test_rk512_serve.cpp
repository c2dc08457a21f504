// `rk512 serve` as a user runs it: a CP scripted on a pty starts SEND and FETCH jobs, the
// program prints each job and clears a SEND's coordination flag once it is printed.
#include "../e2e/scripted_cp.h"
#include "../support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace scriptedcp;

namespace {

std::string Slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The job lines the program printed (its first line, the greeting, left out).
std::vector<std::string> JobLines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l.rfind("serving ", 0) != 0)
            lines.push_back(l);
    return lines;
}

struct Serve {
    explicit Serve(const testsupport::PtyPair &pty, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{RK512_PATH, "--device", pty.path(), "--timeout", "500"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = testsupport::SpawnLogged(args, log, testsupport::LogMode::Truncate);
    }
    ~Serve() { testsupport::StopChild(pid); std::remove(log.c_str()); }
    // Waits until `n` job lines are out (bounded).
    std::vector<std::string> Lines(size_t n)
    {
        for (int k = 0; k < 500; ++k) {
            const auto lines = JobLines(Slurp(log));
            if (lines.size() >= n)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return JobLines(Slurp(log));
    }
    std::string log = testing::TempDir() + "rk512_serve_" + std::to_string(getpid()) + ".log";
    pid_t pid = -1;
};

// A SEND without a coordination flag prints no flag fields; with one, the flag; and the
// flag is cleared once printed, so the PLC's next SEND naming it is taken, not refused with
// 0x2A. A FETCH gets the words given on the command line. Text and JSON.
TEST(Rk512Serve, PrintsJobsAndClearsFlags)
{
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        testsupport::PtyPair pty;
        std::vector<std::string> extra;
        if (json)
            extra.push_back("--json");
        extra.insert(extra.end(), {"serve", "DB20:8", "DB21:4:r=100,200,0x12C,-1"});
        Serve serve(pty, extra);
        // The program is up once its channel answers the CP's STX.
        bool up = false;
        for (int k = 0; k < 100 && !up; ++k) {
            pty.send({STX});
            up = pty.receive(1, 100) == B({DLE});
        }
        ASSERT_TRUE(up);
        pty.send({NAK}); // that telegram is given up
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        (void)pty.receive(16, 100);
        EXPECT_EQ(Exchange(pty, B({0, 0, 'A', 'D', 20, 1, 0, 1, 0xFF, 0xFF, 0x12, 0x34})).reaction, B({0, 0, 0, 0}));
        const Bytes withFlag = B({0, 0, 'A', 'D', 20, 2, 0, 1, 5, 0x12, 0x00, 0x07});
        EXPECT_EQ(Exchange(pty, withFlag).reaction, B({0, 0, 0, 0}));
        // The third is taken only once the program has cleared the flag of the second.
        serve.Lines(2);
        EXPECT_EQ(Exchange(pty, withFlag).reaction, B({0, 0, 0, 0}));
        EXPECT_EQ(Exchange(pty, B({0, 0, 'E', 'D', 21, 0, 0, 4, 0xFF, 0xFF})).reaction,
                  B({0, 0, 0, 0, 0, 100, 0, 200, 0x01, 0x2C, 0xFF, 0xFF}));
        const auto lines = serve.Lines(4);
        ASSERT_EQ(lines.size(), 4u) << Slurp(serve.log);
        if (json) {
            EXPECT_NE(lines[0].find("\"command\":\"SEND\",\"db\":20,\"start\":1,\"count\":1,\"error\":0"), std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find("\"values\":[4660]"), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find("coord"), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find("\"coord_byte\":5,\"coord_bit\":2"), std::string::npos) << lines[1];
            EXPECT_NE(lines[0].find("\"time\":\"20"), std::string::npos) << lines[0];
        } else {
            EXPECT_NE(lines[0].find(" #1 SEND DB20.DW1 n=1 4660"), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find("flag"), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find(" #2 SEND DB20.DW2 n=1 flag 5.2 7"), std::string::npos) << lines[1];
            EXPECT_NE(lines[2].find(" #3 SEND DB20.DW2 n=1 flag 5.2 7"), std::string::npos) << lines[2];
            EXPECT_NE(lines[3].find(" #4 FETCH DB21.DW0 n=4 100 200 300 65535"), std::string::npos) << lines[3];
        }
    }
}

// A SEND naming a coordination flag every 300 ms (as a PLC program sends a recipe
// acknowledgement), each taken: the program clears the flag after each. The default run
// sends 5; SONDRIK_SERVE_SOAK=N sends N and prints the figures.
TEST(Rk512Serve, ASendWithAFlagEveryPeriodIsServedEveryTime)
{
    const char *env = std::getenv("SONDRIK_SERVE_SOAK");
    const int sends = env ? std::atoi(env) : 5;
    testsupport::PtyPair pty;
    Serve serve(pty, {"serve", "DB20:8:w"});
    bool up = false;
    for (int k = 0; k < 100 && !up; ++k) {
        pty.send({STX});
        up = pty.receive(1, 100) == B({DLE});
    }
    ASSERT_TRUE(up);
    pty.send({NAK});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    (void)pty.receive(16, 100);
    int served = 0, refused = 0, inARow = 0, longest = 0;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < sends; ++k) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(300);
        const Seen s = Exchange(pty, B({0, 0, 'A', 'D', 20, 0, 0, 1, 7, 0x13, k >> 8, k & 0xFF}));
        if (s.reaction == B({0, 0, 0, 0})) {
            ++served;
            longest = std::max(longest, ++inARow);
        } else {
            ++refused;
            inARow = 0;
        }
    }
    if (env)
        std::printf("rk512 serve: %d SENDs with a flag every 300 ms: %d served, %d refused, %d in a row\n", sends,
                    served, refused, longest);
    EXPECT_EQ(served, sends);
}

} // namespace
