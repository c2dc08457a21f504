// Scale: many channels polling at once, each on its own pseudo-terminal with its own
// simulator (an s5sim process pacing its line at 9600 baud 8E1, as a real line would). Prints
// per channel the telegram rate, the cycle time against the theoretical line time of its
// telegram (the cycle ratio), the CPU time of the library (this process: every channel's
// polling thread) and the memory each channel adds. The spread of the ratios shows whether
// one channel starves another.
//
//   scale_bench [CHANNELS] [SECONDS]     (default 256 channels, 20 s)
#include "channel/channel_table.h"
#include "protocol/framing.h"
#include "sondrik.h"
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace sondrik;
using namespace benchsupport;

namespace {

constexpr int kBaud = 9600;
constexpr double kBitsPerChar = 11.0; // 8E1
constexpr int kWords = 8;             // one cyclic read of DB1.DW0..7 a cycle

// Characters on the line for the read of DB1.DW0..7 (no DLE in header or data).
double ReadTelegramChars()
{
    const Bytes request = BuildTelegram(true, false, {0, 1, 0, kWords - 1}, Bytes());
    return 1 + static_cast<double>(request.size()) + 1 + 1 + 3 + 4 + 2 * kWords + 3;
}

} // namespace

int main(int argc, char **argv)
{
    const int wanted = std::clamp(argc > 1 ? std::atoi(argv[1]) : 256, 1, 256);
    const double seconds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 20);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Sim> sims;
    for (int i = 0; i < wanted; ++i) {
        Sim s = StartSim(kBaud);
        if (s.path.empty()) {
            std::printf("simulator %d could not start; measuring %d channels\n", i, i);
            StopSim(s);
            break;
        }
        sims.push_back(s);
    }
    const int n = static_cast<int>(sims.size());
    const long rss0 = StatusField("VmRSS");
    const long threads0 = StatusField("Threads");
    int started = 0;
    for (int i = 0; i < n; ++i) {
        const short ch = static_cast<short>(i);
        RK512_ClearItems(ch);
        for (int w = 0; w < kWords; ++w)
            RK512_AddItem(ch, 0, 0, 1, static_cast<short>(w), 2);
        if (RK512_SetCommDevice(ch, sims[i].path.c_str()) && RK512_SetComm(ch, 1, kBaud, 2, 8, 0, 0) &&
            RK512_SetParam(ch, 1000, 0, 1000, 2, true, false) && RK512_OpenComm(ch) && RK512_StartPolling(ch))
            ++started;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // every channel in its stride

    std::vector<uint32_t> count0(n);
    for (int i = 0; i < n; ++i)
        count0[i] = FindChannel(i)->TelegramCount.load();
    const double t0 = Now();
    const double cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double window = Now() - t0;
    const double cpu = ProcessCpu() - cpu0;
    std::vector<double> rate(n);
    long errors = 0;
    int online = 0;
    for (int i = 0; i < n; ++i) {
        rate[i] = (FindChannel(i)->TelegramCount.load() - count0[i]) / window;
        errors += RK512_ErrorCount(static_cast<short>(i));
        online += RK512_IsOnLine(static_cast<short>(i));
    }
    const long rss1 = StatusField("VmRSS");
    const long threads1 = StatusField("Threads");
    for (int i = 0; i < n; ++i) {
        RK512_StopPolling(static_cast<short>(i));
        RK512_CloseComm(static_cast<short>(i));
        RK512_ClearItems(static_cast<short>(i));
        RK512_SetCommDevice(static_cast<short>(i), nullptr);
    }
    for (Sim &s : sims)
        StopSim(s);

    std::vector<double> sorted = rate;
    std::sort(sorted.begin(), sorted.end());
    const double lineTime = ReadTelegramChars() * kBitsPerChar / kBaud;
    double total = 0;
    for (double r : rate)
        total += r;
    const auto ratio = [&](double r) { return r > 0 ? (1.0 / r) / lineTime : 0.0; };
    std::printf("scale: %d channels polling (%d started, %d on line), each on its own pty with an s5sim "
                "process at %d baud 8E1, %.0f s, %u cores\n",
                n, started, online, kBaud, window, std::thread::hardware_concurrency());
    std::printf("  cycle: one read of DB1.DW0..7, %.0f characters, line time %.1f ms\n", ReadTelegramChars(),
                lineTime * 1000);
    std::printf("  telegrams/s per channel   min %.2f  median %.2f  max %.2f  (all %.0f)\n", sorted.front(),
                sorted[n / 2], sorted.back(), total);
    std::printf("  cycle ratio (cycle / line time)  best %.3f  median %.3f  worst %.3f\n", ratio(sorted.back()),
                ratio(sorted[n / 2]), ratio(sorted.front()));
    std::printf("  slowest channel / fastest channel   %.3f\n", sorted.back() > 0 ? sorted.front() / sorted.back() : 0);
    std::printf("  CPU of the library per channel      %.3f %% of one core (all: %.1f %%)\n", 100 * cpu / window / n,
                100 * cpu / window);
    std::printf("  memory per channel                  %.0f kB RSS (%ld kB for all), threads %+ld\n",
                static_cast<double>(rss1 - rss0) / n, rss1 - rss0, threads1 - threads0);
    std::printf("  link errors                         %ld\n", errors);
    return started == n && online == n ? 0 : 1;
}
