// The rk512 command against the simulator: what a user sees in the shell.
#include "s5sim/simulator.h"
#include "sondrik.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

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
    r = Rk512("--device /dev/sondrik-none read MB0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "rk512: cannot open the serial port: open /dev/sondrik-none: No such file or directory\n");

    r = Rk512("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "rk512 " SONDRIK_VERSION_STRING " (library " SONDRIK_VERSION_STRING ")\n");
    r = Rk512("--bogus");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "rk512: unknown option --bogus (rk512 --help shows the usage)\n");

    // Help goes to stdout and succeeds, so packaging checks can run it.
    r = Rk512("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: rk512"), std::string::npos);
}

// A counted poll ends between telegrams: the PLC is left no reaction that nobody takes, which
// the next command would meet as a busy line.
TEST(Rk512Command, ACountedPollEndsBetweenTelegrams)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 2000 --reset 50 ";
    for (int i = 0; i < 40; ++i) // every reaction slow: the stop nearly always meets one in flight
        sim.injectFault({s5sim::FaultKind::Delay, 0, {}, 150});
    CmdResult r = Rk512(dev + "poll MB7 --cycles 1");
    EXPECT_EQ(r.status, 0) << r.out;
    sim.clearFaults();
    r = Rk512(dev + "read MB7"); // served after the poll's last reply has been answered
    EXPECT_EQ(r.status, 0) << r.out;
    // The read's own reaction is left out: its DLE may still be on its way when rk512 exits.
    const auto jobs = sim.jobs();
    ASSERT_GE(jobs.size(), 2u);
    for (size_t i = 0; i + 1 < jobs.size(); ++i)
        EXPECT_TRUE(jobs[i].reactionAcknowledged) << "job " << i << " of " << jobs.size();
}

TEST(Rk512Command, S5FormatsJsonAndTrace)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setWord(s5sim::Area::T, 0, 5, 0x2123);
    sim.setWord(s5sim::Area::Z, 0, 3, 0x0042);
    sim.setByte(s5sim::Area::E, 0, 0x5A);

    EXPECT_EQ(Rk512(dev + "read T5").out, "T5 = KT 123.2 (123 s)\n");
    EXPECT_EQ(Rk512(dev + "read Z3").out, "Z3 = KZ 042\n");
    EXPECT_EQ(Rk512(dev + "--hex read EB0").out, "EB0 = 0x5A\n");
    EXPECT_EQ(Rk512(dev + "--format s5 read EB0").out, "EB0 = KH 5A\n");
    EXPECT_EQ(Rk512(dev + "--format dec read T5").out, "T5 = 8483\n");
    EXPECT_EQ(Rk512(dev + "--format octal read T5").status, 2);

    CmdResult r = Rk512(dev + "--json read T5");
    EXPECT_EQ(r.out, "{\"op\":\"read\",\"operand\":\"T5\",\"value\":8483,\"text\":\"KT 123.2 (123 s)\"}\n");
    r = Rk512(dev + "--json write MB7=255");
    EXPECT_EQ(r.out, "{\"op\":\"write\",\"operand\":\"MB7\",\"value\":255,\"text\":\"255\",\"error\":0}\n");
    r = Rk512(dev + "--json poll MB7 --cycles 2");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_NE(r.out.find("{\"op\":\"poll\",\"cycle\":2,\"online\":true,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"operand\":\"MB7\",\"value\":255,"), std::string::npos) << r.out;

    // The line as it went, decoded per telegram (the trace goes to stderr, merged here).
    r = Rk512(dev + "--trace read EB0");
    EXPECT_EQ(r.status, 0);
    for (const char *line : {"--> 02\n", "<-- 10\n", "--> 00 00 45 45 00 00 00 01 FF 1F 10 03 F2\n",
                             " FETCH EB0 n=1\n", " reaction ok, data 5A\n", "EB0 = 90\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // A refusal: the reaction's error number on the line, the code and its sentence as JSON.
    sim.setBlockExists(20, false);
    r = Rk512(dev + "--trace --json read DB20.DW1");
    EXPECT_EQ(r.status, 1);
    for (const char *line :
         {" FETCH DB20 DW1 n=1\n", " reaction err 0x0A\n",
          "{\"op\":\"read\",\"operand\":\"DB20.DW1\",\"error\":12510,\"message\":\"direct read: read telegram "
          "(FETCH): the PLC reported error number 10 (0x0A: data block missing)\"}\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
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

// What reaches a script: a value that does not fit is refused before anything is sent, a
// bad operand gets one line with its reason, an item never read fails the poll.
TEST(Rk512Command, FailuresReachTheScript)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setWord(s5sim::Area::DB, 10, 6, 7);

    CmdResult r = Rk512(dev + "write DB10.DW6=70000");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "rk512: DB10.DW6 takes -32768..65535 (0x0000..0xFFFF), not '70000' (rk512 --help shows the usage)\n");
    EXPECT_EQ(Rk512(dev + "write MB8=0x1FF").status, 2);
    EXPECT_EQ(Rk512(dev + "poll --write DB10.DW6=-40000 --cycles 0").status, 2);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 6), 7);

    r = Rk512(dev + "read XY1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find("no known area name"), std::string::npos) << r.out;

    r = Rk512(dev + "write DB10.DW6=KF-2 T5=KT123.2 Z3=KZ42");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 6), 0xFFFE);
    EXPECT_EQ(sim.word(s5sim::Area::T, 0, 5), 0x2123);
    EXPECT_EQ(sim.word(s5sim::Area::Z, 0, 3), 0x042);
    EXPECT_EQ(Rk512(dev + "--format kf read DB10.DW6").out, "DB10.DW6 = -2\n");

    // A long read labels its words past DW255.
    r = Rk512(dev + "read DB10.DW250 8");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DB10.DW257 = 0\n"), std::string::npos) << r.out;

    sim.setBlockExists(20, false);
    r = Rk512(dev + "poll MB7 DB20.DW0 --cycles 1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("DB20.DW0 was never read"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1    DB20.DW0       -          "), std::string::npos) << r.out;
    r = Rk512(dev + "--json poll DB20.DW0 --cycles 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("{\"operand\":\"DB20.DW0\",\"value\":null,\"text\":null,"), std::string::npos) << r.out;
    // The last poll stopped in the middle of the refused reads: the simulator may still be
    // waiting out that telegram, so this one gets a time-out that outlasts it.
    EXPECT_EQ(Rk512(dev + "--timeout 1000 poll MB7 --cycles 1").status, 0);
}

// Bits are read and written as their byte or word: a write reads it, changes the one bit
// and writes it back.
TEST(Rk512Command, BitsReadAndWritten)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setByte(s5sim::Area::M, 7, 0x81);
    sim.setByte(s5sim::Area::E, 0, 0x5A);
    sim.setWord(s5sim::Area::DB, 10, 3, 0x0001);

    EXPECT_EQ(Rk512(dev + "read E0.1").out, "E0.1 = 1\n");
    EXPECT_EQ(Rk512(dev + "read E0.0").out, "E0.0 = 0\n");
    CmdResult r = Rk512(dev + "write M7.3=1 M7.7=0 DB10.DW3.15=1 A4.7=1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "M7.3 := 1\nM7.7 := 0\nDB10.DW3.15 := 1\nA4.7 := 1\n");
    EXPECT_EQ(sim.byte(s5sim::Area::M, 7), 0x09);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 3), 0x8001);
    EXPECT_EQ(sim.byte(s5sim::Area::A, 4), 0x80);
    EXPECT_EQ(Rk512(dev + "--json read DB10.DW3.15").out,
              "{\"op\":\"read\",\"operand\":\"DB10.DW3.15\",\"value\":1,\"text\":\"1\"}\n");
    r = Rk512(dev + "poll M7.3 DB10.DW3.0 --cycles 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("M7.3           1 "), std::string::npos) << r.out;
    EXPECT_EQ(Rk512(dev + "write M7.3=2").status, 2);
    EXPECT_EQ(Rk512(dev + "read M7.3 2").status, 2);
}

// Values with their S5 format: typed JSON, STEP 5 text, one SEND for a double word, refusals
// that name the range.
TEST(Rk512Command, FormatsReadAndWritten)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setWords(10, 0, {0x4142, 0x4344, 0x0000, 0x0000, 0x0464, 0x0000, 0xFFFF, 0xFFFE});
    sim.setWord(s5sim::Area::DB, 11, 0, 0xFFFE);

    EXPECT_EQ(Rk512(dev + "read DB10.DD4:KG").out, "DB10.DD4:KG = KG +0.1250000+02\n");
    EXPECT_EQ(Rk512(dev + "--json read DB10.DD4:KG").out,
              "{\"op\":\"read\",\"operand\":\"DB10.DD4:KG\",\"value\":12.5,\"text\":\"KG +0.1250000+02\"}\n");
    EXPECT_EQ(Rk512(dev + "--json read DB10.DD6").out,
              "{\"op\":\"read\",\"operand\":\"DB10.DD6\",\"value\":-2,\"text\":\"-2\"}\n");
    EXPECT_EQ(Rk512(dev + "--json read DB10.DW0:KC4").out,
              "{\"op\":\"read\",\"operand\":\"DB10.DW0:KC4\",\"value\":\"ABCD\",\"text\":\"KC 'ABCD'\"}\n");
    EXPECT_EQ(Rk512(dev + "--json read DB11.DW0:KF").out,
              "{\"op\":\"read\",\"operand\":\"DB11.DW0:KF\",\"value\":-2,\"text\":\"KF -2\"}\n");
    EXPECT_EQ(Rk512(dev + "--format kg read DB10.DW4 2").out,
              "DB10.DD4:KG = KG +0.1250000+02\nDB10.DD6:KG = KG -0.1192093-06\n"); // FFFF FFFE: -2 x 2^-24
    sim.clearJobs();
    CmdResult r = Rk512(dev + "write DB10.DD4:KG=-1.5e3 DB10.DW0:KC4=xy MW10:KF=-2 DB10.DD6=70000");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "DB10.DD4:KG := KG -0.1500000+04\nDB10.DW0:KC4 := KC 'xy  '\nMW10:KF := KF -2\n"
                     "DB10.DD6 := +70000\n");
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 4), 0x0BA2);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 5), 0x4000);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 0), 0x7879);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 1), 0x2020);
    EXPECT_EQ(sim.byte(s5sim::Area::M, 10), 0xFF);
    EXPECT_EQ(sim.byte(s5sim::Area::M, 11), 0xFE);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 6), 0x0001);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 7), 0x1170);
    // each value one SEND of all its words
    const auto jobs = sim.jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].payload, (std::vector<uint8_t>{0x0B, 0xA2, 0x40, 0x00}));
    EXPECT_EQ(jobs[3].payload, (std::vector<uint8_t>{0x00, 0x01, 0x11, 0x70}));

    r = Rk512(dev + "write DB10.DD4:KG=1e39");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("DB10.DD4:KG takes 0 or +-1.469368e-39..+-1.701412e+38, not '1e39'"), std::string::npos)
        << r.out;
    r = Rk512(dev + "write DB10.DW0:KC2=abc");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("at most 2 characters"), std::string::npos) << r.out;
    EXPECT_EQ(Rk512(dev + "read DB10.DD4:KF").status, 2);
    EXPECT_EQ(Rk512(dev + "read MB4:KG").status, 2);
    r = Rk512("formats");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("KG      2      KG +0.1234567+03"), std::string::npos) << r.out;
}

// poll with S5 formats: typed values in the table and in JSON, each value's words fetched in
// one telegram; --write of a two-word value in one SEND, a value out of range refused.
TEST(Rk512Command, PollsAndWritesFormats)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setWords(10, 0, {0x4142, 0x2020, 0x0000, 0x0000, 0x0464, 0x0000});
    sim.setWord(s5sim::Area::M, 0, 10, 0xFFFE);
    sim.setByte(s5sim::Area::M, 7, 0x08);

    CmdResult r = Rk512(dev + "poll DB10.DD4:KG MW10:KF DB10.DW0:KC4 M7.3 --cycles 2");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cycle 2 "), std::string::npos) << r.out;
    for (const char *row : {"0    DB10.DD4:KG    KG +0.1250000+02 read", "1    MW10:KF        KF -2            read",
                            "2    DB10.DW0:KC4   KC 'AB  '        read", "3    M7.3           1                read"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    // A value's words come in one telegram: DW4 and DW5 are never fetched apart.
    bool whole = false;
    for (const auto &job : sim.jobs()) {
        if (job.command != 'E' || job.area != 'D' || job.db != 10)
            continue;
        EXPECT_FALSE((job.start == 4 || job.start == 5) && job.length == 1) << int(job.start);
        whole = whole || (job.start == 4 && job.length == 2);
    }
    EXPECT_TRUE(whole);

    r = Rk512(dev + "--json poll DB10.DD4:KG DB10.DW0:KC4 M7.3 --cycles 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"items\":[{\"operand\":\"DB10.DD4:KG\",\"value\":12.5,\"text\":\"KG +0.1250000+02\","
                         "\"state\":\"read\",\"error\":0,\"message\":\"no error\"},{\"operand\":\"DB10.DW0:KC4\","
                         "\"value\":\"AB  \",\"text\":\"KC 'AB  '\",\"state\":\"read\""),
              std::string::npos)
        << r.out;

    sim.clearJobs();
    r = Rk512(dev + "poll DB10.DD4:KG --write DB10.DD4:KG=20 --write DB10.DD6:DW32=4000000000 --write MW10:KF=-3 "
                    "--cycles 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DB10.DD4:KG := KG +0.2000000+02  written\nDB10.DD6:DW32 := 4000000000  written\n"
                         "MW10:KF := KF -3  written\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("0    DB10.DD4:KG    KG +0.2000000+02 read"), std::string::npos) << r.out;
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 4), 0x0550);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 5), 0x0000);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 6), 0xEE6B);
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 7), 0x2800);
    EXPECT_EQ(sim.word(s5sim::Area::M, 0, 10), 0xFFFD);
    // each two-word value in one SEND of both words
    std::vector<std::vector<uint8_t>> sends;
    for (const auto &job : sim.jobs())
        if (job.command == 'A')
            sends.push_back(job.payload);
    EXPECT_EQ(sends, (std::vector<std::vector<uint8_t>>{{0x05, 0x50, 0x00, 0x00}, {0xEE, 0x6B, 0x28, 0x00}, {0xFF, 0xFD}}));

    r = Rk512(dev + "--json poll --write DB10.DD4:KG=-1.5e3");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{\"op\":\"write\",\"operand\":\"DB10.DD4:KG\",\"value\":-1500,\"text\":\"KG -0.1500000+04\","
                     "\"acknowledged\":true,\"error\":0,\"message\":\"no error\"}\n");
    r = Rk512(dev + "poll --write DB10.DD4:KG=1e39");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("DB10.DD4:KG takes 0 or +-1.469368e-39..+-1.701412e+38, not '1e39'"), std::string::npos)
        << r.out;
    EXPECT_EQ(Rk512(dev + "poll DB10.DD4:KF --cycles 1").status, 2);
    EXPECT_EQ(Rk512(dev + "poll --write M7.3:KG=1").status, 2);
}

// Operands by their symbols: the STEP 5 assignment list and a CSV with formats.
TEST(Rk512Command, SymbolTables)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 200 --reset 50 ";
    sim.setByte(s5sim::Area::M, 7, 0x01);
    sim.setWords(10, 4, {0x0464, 0x0000});
    const std::string seq = ::testing::TempDir() + "rk512-plant.seq";
    std::ofstream(seq) << "; plant\r\n\tM 7.0\tMotor_on\tMotor running\r\n\tOB 1\tMain\t\r\n";
    const std::string csv = ::testing::TempDir() + "rk512-plant.csv";
    std::ofstream(csv) << "operand,symbol,comment,format\nDB10.DD4,Tank_level,in m,KG\nM 7.0,Motor_on,,\n";

    CmdResult r = Rk512(dev + "--symbols " + csv + " read Motor_on Tank_level");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "M7.0 = 1\nDB10.DD4:KG = KG +0.1250000+02\n");
    r = Rk512(dev + "--symbols " + csv + " write Tank_level=2.5");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim.word(s5sim::Area::DB, 10, 4), 0x0250);
    EXPECT_EQ(Rk512(dev + "--symbols " + seq + " read Motor_on MB7").out, "M7.0 = 1\nMB7 = 1\n");
    r = Rk512(dev + "--symbols " + seq + " read Pump_on");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "rk512: " + seq + ": no symbol 'Pump_on'\n");
    std::ofstream(csv) << "operand,symbol\nMW 10,Level\nXY 1,Bad\n";
    r = Rk512(dev + "--symbols " + csv + " read Level");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "rk512: " + csv + ":3: 'XY 1' is no operand (M 7.0, MW 10, E 0.1, DB10.DW4, T 2 ...)\n");
}

// Ctrl-C ends a poll that waits for an item that never comes, long before its wait is over.
TEST(Rk512Command, InterruptEndsAPoll)
{
    s5sim::Simulator sim;
    const std::string pty = sim.openPty();
    sim.setBlockExists(20, false);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        freopen("/dev/null", "w", stdout);
        execl(RK512_PATH, "rk512", "--device", pty.c_str(), "--timeout", "20000", "--trace", "poll", "DB20.DW0",
              nullptr);
        _exit(127);
    }
    close(out[1]);
    char c;
    ASSERT_EQ(read(out[0], &c, 1), 1) << "no trace"; // the first chunk on the line: polling runs
    ASSERT_EQ(kill(pid, SIGINT), 0);
    while (read(out[0], &c, 1) > 0) {
    }
    // The poll's own wait is 81 s; the interrupt must end it well within the bound below.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; ++i) {
        char buf[4096];
        while (read(out[0], buf, sizeof buf) > 0) {
        }
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            usleep(100000);
    }
    close(out[0]);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "rk512 poll did not end on SIGINT";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1); // the item was never read
}

// A refused item does not hold up the poll: each cycle's table comes when the cycle is
// done, the item marked by its error (it used to wait the whole time-out per cycle).
TEST(Rk512Command, ARefusedItemDoesNotHoldUpThePoll)
{
    s5sim::Simulator sim;
    const std::string dev = "--device " + sim.openPty() + " --timeout 1000 --reset 50 ";
    sim.setBlockExists(99, false);
    const auto t0 = std::chrono::steady_clock::now();
    CmdResult r = Rk512(dev + "poll DB10.DW0 DB99.DW0 --cycles 3");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cycle 3 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DB99.DW0 was never read (error 2510"), std::string::npos) << r.out;
    // Three waits for the never-coming read would take 3 x 5 s.
    EXPECT_LT(took, std::chrono::seconds(5)) << r.out;
}

namespace {

// A loopback listener standing in for a device server: answers the first byte it gets
// with `reply` and holds the connection until the client leaves.
class FakeServer {
public:
    explicit FakeServer(std::string reply) : reply_(std::move(reply))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    void Serve()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        bool answered = false;
        char buf[256];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 20000) <= 0)
                break;
            if (recv(c, buf, sizeof buf, 0) <= 0)
                break; // the client left
            if (!answered)
                (void)send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            answered = true;
        }
        close(c);
    }

    std::string reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace

// A failure on the link names the device; the default device is in --help; where the
// bytes that came back show why (Telnet on a raw connection, a server's words), it says so.
TEST(Rk512Command, LinkFailuresNameTheDeviceAndWhatAnswered)
{
    CmdResult r = Rk512("--help");
    EXPECT_NE(r.out.find("/dev/ttyS0 with neither"), std::string::npos) << r.out;

    // A pseudo-terminal nobody answers on.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string quiet = ptsname(master);
    r = Rk512("--device " + quiet + " --timeout 100 --attempts 1 --reset 10 read MB0");
    close(master);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no DLE after STX within the time-out (device " + quiet + ")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Telnet"), std::string::npos) << r.out;

    const struct {
        std::string reply;
        const char *says;
    } cases[] = {
        // IAC WILL BINARY, IAC DO COM-PORT-OPTION: an RFC 2217 port.
        {std::string("\xFF\xFB\x00\xFF\xFD\x2C", 6), "use rfc2217:// instead of tcp://"},
        {"Port already in use\r\n", "answered with text, \"Port already in use\""},
    };
    for (const auto &c : cases) {
        FakeServer server(c.reply);
        r = Rk512("--device " + server.Url() + " --timeout 200 --attempts 1 --reset 10 read MB0");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("(device " + server.Url() + ")"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// The same commands to an Ethernet CP (FETCH/WRITE): a device name is all that changes.
TEST(Rk512Command, TalksToAnEthernetCp)
{
    s5sim::Simulator sim;
    ASSERT_TRUE(sim.startCp({}));
    const std::string dev = "--device s5tcp://127.0.0.1:" + std::to_string(sim.cpPort()) + " --timeout 200 --reset 50 ";
    sim.setWord(s5sim::Area::DB, 10, 0, 4660);
    CmdResult r = Rk512(dev + "read DB10.DW0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "DB10.DW0 = 4660\n");
    r = Rk512(dev + "write DB10.DD2:KG=1.5 MB3=7");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim.byte(s5sim::Area::M, 3), 7);
    r = Rk512(dev + "read DB10.DD2:KG");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("KG +0.15"), std::string::npos) << r.out;
    sim.setBlockExists(20, false);
    r = Rk512(dev + "read DB20.DW0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("CP: the block does not exist"), std::string::npos) << r.out;
    const uint16_t port = sim.cpPort();
    sim.stopCp();
    r = Rk512("--device s5tcp://127.0.0.1:" + std::to_string(port) + " read DB10.DW0");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("connect s5tcp://127.0.0.1:"), std::string::npos) << r.out;
}
