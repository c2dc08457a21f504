// A 1-word FETCH through a serial device server next to the same FETCH on the pseudo-terminal:
// one unpaced s5sim process on a pty, ser2net (Debian) in front of it with a raw TCP and an
// RFC 2217 accepter on the loopback side, each with ser2net's default character delay and
// without it. Per way it prints the median and 90th percentile
// round trip of RK512_DirectReadData and the CPU time of this process per telegram (the
// simulator and ser2net run in processes of their own).
//   device_server_bench [SECONDS per way, default 3]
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
    double medianUs = 0, p90Us = 0, cpuUs = 0;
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
    r.telegrams = static_cast<long>(trips.size());
    r.ok = ok;
    RK512_CloseComm(kChannel);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    Sim sim = StartSim(0);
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
    std::printf("1-word FETCH (RK512_DirectReadData), unpaced simulator, %.0f s per way\n", seconds);
    std::printf("%-24s %12s %12s %16s %10s\n", "way", "median us", "p90 us", "CPU us/telegram", "telegrams");
    int failed = 0;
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
        std::printf("%-24s %12.0f %12.0f %16.1f %10ld%s\n", w.name, r.medianUs, r.p90Us, r.cpuUs, r.telegrams,
                    r.ok ? "" : "  (some jobs failed)");
    }
    server.Stop(SIGTERM);
    StopSim(sim);
    return failed ? 1 : 0;
}
