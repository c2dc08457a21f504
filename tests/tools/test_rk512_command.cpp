// The rk512 command against the simulator: what a user sees in the shell.
#include "s5sim/simulator.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct CmdResult {
    int status;
    std::string out;
};

CmdResult Rk512(const std::string &args)
{
    const std::string cmd = std::string(RK512_PATH) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    CmdResult r{-1, {}};
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        r.out += buf;
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

TEST(Rk512Command, ReadWritePollAndFailures)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setWord(s5sim::Area::DB, 10, 0, 4660);

    CmdResult r = Rk512(dev + "read DB10.DW0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "DB10.DW0 = 4660\n");

    r = Rk512(dev + "write DB10.DW1=0x1234 MB0=7");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 1), 0x1234);
    EXPECT_EQ(sim.byte(s5sim::Area::M, 0), 7);

    r = Rk512(dev + "--hex read DB10.DW0 2");
    EXPECT_EQ(r.out, "DB10.DW0 = 0x1234\nDB10.DW1 = 0x1234\n");

    sim.setBlockExists(10, false);
    r = Rk512(dev + "read DB10.DW0");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("error 12510"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the PLC reported error number 10"), std::string::npos) << r.out;
    sim.setBlockExists(10, true);

    const std::string cfg = ::testing::TempDir() + "rk512-poll.cfg";
    std::ofstream(cfg) << "[ValIndex00000]\nPage=0\nType=3\nNumDB=0\nNumDW=0\n[CommParam]\nValueCount=1\n";
    r = Rk512(dev + "poll --config " + cfg + " --cycles 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("MB0            7"), std::string::npos) << r.out;

    r = Rk512(dev + "poll --write MB1=200 --cycles 0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim.byte(s5sim::Area::M, 1), 200);

    EXPECT_EQ(Rk512(dev + "read XY1").status, 2);
    EXPECT_EQ(Rk512("--device /dev/sondrik-none read MB0").status, 1);
}

TEST(Rk512Command, MaxDataTalksToARealCp)
{
    s5sim::Options cp;
    cp.maxData = 128;
    s5sim::Simulator sim(cp);
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    EXPECT_EQ(Rk512(dev + "--max-data 128 read DB10.DW0 100").status, 0);
    EXPECT_EQ(Rk512(dev + "--max-data 128 write DB10.DW0=1").status, 0);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 0), 1);
    // Without the limit the CP's first reaction is short of the data asked for.
    const CmdResult r = Rk512(dev + "read DB10.DW0 100");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("32018"), std::string::npos) << r.out;
    EXPECT_NE(Rk512(dev + "--max-data 3 read DB10.DW0").status, 0);
}
