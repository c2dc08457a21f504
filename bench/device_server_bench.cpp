// A 1-word FETCH through a serial device server next to the same FETCH on the pseudo-terminal:
// one unpaced s5sim process on a pty, ser2net (Debian) in front of it with a raw TCP and an
// RFC 2217 accepter on the loopback side, each with ser2net's default character delay and
// without it. Per way it prints the median and 90th percentile
// round trip of RK512_DirectReadData and the CPU time of this process per telegram (the
// simulator and ser2net run in processes of their own).
//   device_server_bench [SECONDS per way, default 3]
#include "bench_support.h"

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

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool Listening(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string sl, local, remote, state;
        s >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return true;
    }
    return false;
}

pid_t StartSer2net(const std::string &config, const std::vector<uint16_t> &ports)
{
    const char *argv[] = {"ser2net", "-n", "-d", "-c", config.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/sbin/ser2net", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    const auto all = [&] {
        return std::all_of(ports.begin(), ports.end(), [](uint16_t p) { return Listening(p); });
    };
    for (int i = 0; pid > 0 && i < 500 && !all(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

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
    std::vector<uint16_t> ports;
    for (int i = 0; i < 4; ++i)
        ports.push_back(FreePort());
    char dir[] = "/tmp/sondrik-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string config = std::string(dir) + "/ser2net.yaml";
    {
        std::ofstream f(config);
        for (int i = 0; i < 4; ++i)
            f << "connection: &c" << i << "\n  accepter: " << (i % 2 ? "telnet(rfc2217)," : "") << "tcp,127.0.0.1,"
              << ports[static_cast<size_t>(i)] << "\n  connector: serialdev," << sim.path << ",38400e81,local\n"
              << (i >= 2 ? "  options:\n    chardelay: false\n" : "");
    }
    const pid_t ser2net = StartSer2net(config, ports);

    struct Way {
        const char *name;
        std::string device;
    };
    const Way ways[] = {
        {"pty (direct)", sim.path},
        {"tcp://", "tcp://127.0.0.1:" + std::to_string(ports[0])},
        {"rfc2217://", "rfc2217://127.0.0.1:" + std::to_string(ports[1])},
        {"tcp://, no chardelay", "tcp://127.0.0.1:" + std::to_string(ports[2])},
        {"rfc2217://, no chardelay", "rfc2217://127.0.0.1:" + std::to_string(ports[3])},
    };
    std::printf("1-word FETCH (RK512_DirectReadData), unpaced simulator, %.0f s per way\n", seconds);
    std::printf("%-24s %12s %12s %16s %10s\n", "way", "median us", "p90 us", "CPU us/telegram", "telegrams");
    int failed = 0;
    for (const Way &w : ways) {
        if (ser2net <= 0 && w.device.find("://") != std::string::npos) {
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
    if (ser2net > 0) {
        kill(ser2net, SIGTERM);
        waitpid(ser2net, nullptr, 0);
    }
    StopSim(sim);
    unlink(config.c_str());
    rmdir(dir);
    return failed ? 1 : 0;
}
