// A 1-word FETCH through a serial device server next to the same FETCH on the pseudo-terminal:
// one unpaced s5sim process on a pty that reacts as a CP does (its reaction's STX follows its
// DLE after a few ms: --reaction-delay), ser2net (Debian) in front of it with a raw TCP and an
// RFC 2217 accepter on the loopback side, each with ser2net's default character delay and
// without it. Per way it prints the median, 90th and 99th percentile round trip of
// RK512_DirectReadData and the CPU time of this process per telegram (the simulator and
// ser2net run in processes of their own), and the goal for the ways without the character
// delay: a median of at most 1.10 times the pty's plus 1 ms.
//   device_server_bench [SECONDS per way, default 3] [REACTION DELAY ms, default 5]
#include "bench_support.h"
#include "../tests/support/ser2net.h"

#include "sondrik.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace benchsupport;

namespace {

constexpr short kChannel = 0;

struct Result {
    double medianUs = 0, p90Us = 0, p99Us = 0, cpuUs = 0;
    long telegrams = 0;
    bool ok = false;
};

Result Measure(const std::string &device, double seconds)
{
    Result r;
    RK512_CloseComm(kChannel);
    if (!RK512_SetCommDevice(kChannel, device.c_str()) || !RK512_SetComm(kChannel, 1, 38400, 2, 8, 0, 0) ||
        !RK512_SetParam(kChannel, 2000, 0, 1000, 2, true, false))
        return r;
    // ser2net lets go of the serial device a moment after the previous way's client left;
    // until then it turns a new connection away.
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
        opened = RK512_OpenComm(kChannel);
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!opened)
        return r;
    int value = 0;
    // Warm-up; the simulator may still be finishing with the previous way's last job.
    int good = 0;
    for (int i = 0; i < 500 && good < 50; ++i)
        good = RK512_DirectReadData(kChannel, 0, 1, 0, &value) == 0 ? good + 1 : 0;
    if (good < 50)
        return r;
    std::vector<double> trips;
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    bool ok = true;
    while (Now() - t0 < seconds) {
        const double s = Now();
        ok = RK512_DirectReadData(kChannel, 0, 1, 0, &value) == 0 && ok;
        trips.push_back((Now() - s) * 1e6);
    }
    r.cpuUs = (ProcessCpu() - cpu0) / static_cast<double>(trips.size()) * 1e6;
    std::sort(trips.begin(), trips.end());
    r.medianUs = trips[trips.size() / 2];
    r.p90Us = trips[trips.size() * 9 / 10];
    r.p99Us = trips[trips.size() * 99 / 100];
    r.telegrams = static_cast<long>(trips.size());
    r.ok = ok;
    RK512_CloseComm(kChannel);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const unsigned reactionMs = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 5;
    Sim sim = StartSim(0, 0, reactionMs);
    if (sim.path.empty()) {
        std::fprintf(stderr, "device_server_bench: s5sim did not start\n");
        return 1;
    }
    // Two pairs of accepters: ser2net's defaults, which hold what comes from the line back
    // for a few character times to send it in one piece, and without that delay.
    const std::string chardelayOff = "    chardelay: false\n";
    testsupport::Ser2net server(sim.path, "38400e81",
                                {{false, ""}, {true, ""}, {false, chardelayOff}, {true, chardelayOff}});
    const bool ser2net = server.Start();

    struct Way {
        const char *name;
        std::string device;
    };
    const Way ways[] = {
        {"pty (direct)", sim.path},
        {"tcp://", server.Url(0)},
        {"rfc2217://", server.Url(1)},
        {"tcp://, no chardelay", server.Url(2)},
        {"rfc2217://, no chardelay", server.Url(3)},
    };
    std::printf("1-word FETCH (RK512_DirectReadData), unpaced simulator reacting %u ms after its DLE, %.0f s per way\n",
                reactionMs, seconds);
    std::printf("%-24s %10s %10s %10s %16s %10s\n", "way", "median us", "p90 us", "p99 us", "CPU us/telegram",
                "telegrams");
    int failed = 0;
    double ptyMedian = 0;
    for (const Way &w : ways) {
        if (!ser2net && w.device.find("://") != std::string::npos) {
            std::printf("%-24s (ser2net did not start)\n", w.name);
            continue;
        }
        const Result r = Measure(w.device, seconds);
        if (!r.telegrams) {
            std::printf("%-24s (no answer through %s)\n", w.name, w.device.c_str());
            ++failed;
            continue;
        }
        if (w.device == sim.path)
            ptyMedian = r.medianUs;
        std::string goal;
        if (ptyMedian > 0 && std::string(w.name).find("no chardelay") != std::string::npos)
            goal = r.medianUs <= ptyMedian * 1.10 + 1000 ? "  (goal met)" : "  (goal missed)";
        std::printf("%-24s %10.0f %10.0f %10.0f %16.1f %10ld%s%s\n", w.name, r.medianUs, r.p90Us, r.p99Us, r.cpuUs,
                    r.telegrams, r.ok ? "" : "  (some jobs failed)", goal.c_str());
    }
    if (ptyMedian > 0)
        std::printf("goal without chardelay: median at most 1.10 x pty + 1 ms = %.0f us\n", ptyMedian * 1.10 + 1000);
    server.Stop(SIGTERM);
    StopSim(sim);
    return failed ? 1 : 0;
}
