// An independent decoder reads what the CP channel sends and what a CP answers: Debian's
// tshark captures on lo while FETCH and WRITE jobs of every area run (both jobs on one
// connection, one connection each, ISO-on-TCP), then decodes the capture with Wireshark's
// H1 dissector (found by its heuristic on TCP, and on the ISO port through TPKT and COTP). Every request and acknowledgement must decode as
// H1 with the op-code expected and no malformed field. Skipped, with the reason, where
// tshark is missing or capture is not permitted.
#include "../support/child_process.h"
#include "s5sim/simulator.h"
#include "sondrik.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using s5sim::CpFault;
using s5sim::CpFaultKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr short ch = 4;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool OnPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The jobs of one connection way: every area written and read, and refusals.
void RunJobs(const std::string &device, s5sim::Simulator &sim, int &requests)
{
    ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
    ASSERT_TRUE(RK512_SetParam(ch, 1000, 0, 50, 1, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (short type = 0; type <= 10; ++type) {
        int v = 0;
        const short db = type == 0 ? 10 : 0;
        if (type != 9) {
            ASSERT_EQ(RK512_DirectWriteData(ch, type, db, 4, 0x1234 & (type >= 1 && type <= 3 ? 0xFF : 0xFFFF)), 0);
            ++requests;
        }
        if (type != 10) {
            ASSERT_EQ(RK512_DirectReadData(ch, type, db, 4, &v), 0);
            ++requests;
        }
    }
    int many[600] = {};
    ASSERT_EQ(RK512_DirectMultiReadData(ch, 0, 11, 0, 600, many, sizeof many), 0); // 1200 bytes: ISO splits it
    ++requests;
    for (uint8_t n : {0x01, 0x02, 0x03, 0xFF}) {
        sim.injectCpFault(CpFault{CpFaultKind::ErrorNumber, n, 0, 0, {}});
        int v = 0;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &v), 12500 + n);
        ++requests;
    }
    RK512_CloseComm(ch);
}

// A datagram to ourselves on a port the capture filter names: once the capture file has
// grown by it, the capture runs, and everything sent before it is in the file.
class Probe {
public:
    Probe()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        addr_ = a;
    }
    ~Probe() { ::close(fd_); }
    uint16_t port() const { return ntohs(addr_.sin_port); }
    // Sends until the file has grown (every 200 ms anew); false after `bound`.
    bool Through(const std::string &file, std::chrono::milliseconds bound)
    {
        const auto size = [&] {
            struct stat st {};
            return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
        };
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            const auto before = size();
            (void)::sendto(fd_, "probe", 5, 0, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_);
            const auto sent = Clock::now();
            while (Clock::now() - sent < std::chrono::milliseconds(200)) {
                if (before >= 0 && size() > before)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the capture's write; bounded
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

} // namespace

TEST(FetchWriteCapture, EveryPacketDecodesInTheH1Dissector)
{
    if (!OnPath("tshark"))
        GTEST_SKIP() << "tshark is not installed (Debian package tshark): the capture check is skipped";
    s5sim::Simulator one, two, iso;
    s5sim::CpOptions o;
    ASSERT_TRUE(one.startCp(o));
    o.writeOwnPort = true;
    ASSERT_TRUE(two.startCp(o));
    s5sim::CpOptions i;
    i.iso = true;
    ASSERT_TRUE(iso.startCp(i));
    const std::string p1 = std::to_string(one.cpPort()), p2 = std::to_string(two.cpPort()),
                      p3 = std::to_string(two.cpWritePort()), p4 = std::to_string(iso.cpPort());

    char dir[] = "/tmp/fwcapXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/cp.pcapng", log = std::string(dir) + "/tshark.log";
    Probe probe;
    const std::string filter = "tcp port " + p1 + " or tcp port " + p2 + " or tcp port " + p3 + " or tcp port " + p4 +
                               " or udp port " + std::to_string(probe.port());
    pid_t cap = testsupport::SpawnLogged({"tshark", "-i", "lo", "-f", filter, "-w", pcap}, log,
                                         testsupport::LogMode::Truncate);
    ASSERT_GT(cap, 0);
    // tshark says "Capturing on 'Loopback: lo'" once it captures; a refusal ends it.
    const auto t0 = Clock::now();
    bool capturing = false;
    while (Clock::now() - t0 < std::chrono::seconds(20)) {
        if (ReadFile(log).find("Capturing on") != std::string::npos) {
            capturing = true;
            break;
        }
        int st = 0;
        if (waitpid(cap, &st, WNOHANG) == cap) {
            cap = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the child's start; bounded above
    }
    if (!capturing || !probe.Through(pcap, std::chrono::seconds(20))) {
        testsupport::StopChild(cap, SIGKILL);
        GTEST_SKIP() << "capture on lo is not permitted here; tshark said: " << ReadFile(log);
    }

    int requests = 0;
    RunJobs("s5tcp://127.0.0.1:" + p1, one, requests);
    RunJobs("s5tcp://127.0.0.1:" + p2 + "," + p3, two, requests);
    RunJobs("s5iso://127.0.0.1:" + p4 + "?local=0100&remote=0102", iso, requests);
    RK512_SetCommDevice(ch, nullptr);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
    EXPECT_TRUE(probe.Through(pcap, std::chrono::seconds(20))); // the last packets are in the file
    testsupport::StopChild(cap, SIGINT);

    // Decode: H1 is a heuristic dissector of TCP (tried first, so that no dissector of a port
    // number takes a segment) and of COTP; the ISO port is named as TPKT.
    const std::string fields = std::string(dir) + "/fields.txt";
    pid_t dec = testsupport::SpawnLogged(
        {"tshark", "-r", pcap, "-o", "tcp.try_heuristic_first:TRUE", "-d", "tcp.port==" + p4 + ",tpkt", "-Y", "tcp.len > 0", "-T", "fields", "-E",
         "separator=|", "-E", "occurrence=a", "-e", "frame.number", "-e", "tcp.dstport", "-e", "h1.opcode", "-e",
         "h1.resvalue", "-e", "cotp.type", "-e", "_ws.malformed", "-e", "_ws.expert.severity"},
        fields, testsupport::LogMode::Truncate);
    ASSERT_EQ(testsupport::WaitChild(dec, std::chrono::milliseconds(60000)), 0) << ReadFile(fields);

    std::map<std::string, int> opcodes; // h1.opcode as tshark prints it -> count
    int h1Frames = 0, malformed = 0, undecoded = 0;
    std::stringstream lines(ReadFile(fields));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] < '0' || line[0] > '9')
            continue; // tshark's own remarks (its log shares the file)
        std::vector<std::string> f;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '|'))
            f.push_back(cell);
        f.resize(7);
        if (!f[5].empty() || f[6].find("8388608") != std::string::npos) { // malformed, or an expert error
            ++malformed;
            ADD_FAILURE() << "frame " << f[0] << " malformed: " << line;
        }
        if (!f[2].empty()) {
            ++h1Frames;
            std::stringstream ops(f[2]);
            std::string op;
            while (std::getline(ops, op, ','))
                ++opcodes[op];
        } else if (f[4].find("0x0e") == std::string::npos && f[4].find("0x0d") == std::string::npos &&
                   f[4].find("14") == std::string::npos && f[4].find("13") == std::string::npos) {
            // Neither H1 nor an ISO connection request or confirm: something else was sent.
            ++undecoded;
            ADD_FAILURE() << "frame " << f[0] << " is not H1: " << line;
        }
    }
    EXPECT_EQ(malformed, 0) << "capture in " << pcap;
    EXPECT_EQ(undecoded, 0);
    // Every request and its acknowledgement: op-codes 3/4 (WRITE) and 5/6 (FETCH).
    int total = 0;
    for (const auto &[op, n] : opcodes)
        total += n;
    EXPECT_EQ(total, 2 * requests) << ReadFile(fields);
    EXPECT_EQ(opcodes["3"] + opcodes["0x03"], opcodes["4"] + opcodes["0x04"]);
    EXPECT_EQ(opcodes["5"] + opcodes["0x05"], opcodes["6"] + opcodes["0x06"]);
    EXPECT_GT(opcodes["3"] + opcodes["0x03"], 0);
    EXPECT_GT(h1Frames, 0);
    if (HasFailure())
        return; // the capture and the decode stay for a look
    std::remove(pcap.c_str());
    std::remove(log.c_str());
    std::remove(fields.c_str());
    rmdir(dir);
}
