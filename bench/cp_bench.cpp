// The Ethernet CP next to the serial paths: one s5sim process serves a pseudo-terminal (RK 512
// over 3964R, unpaced and paced at 38400 baud) and, on the same memory, FETCH/WRITE on TCP and
// on ISO-on-TCP. For each way this prints items per second of a polled table (64 and 256
// data words, cyclic) and the CPU time of this process per job, and for a 1-word direct read
// the median time and CPU per job.
#include "channel/channel_table.h"
#include "sondrik.h"

#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace benchsupport;

namespace {

constexpr short kChannel = 0;
constexpr double kSeconds = 3.0;

struct Proc {
    pid_t pid = -1;
    std::vector<std::string> lines;
};

// s5sim with `args`, and the first `want` lines it prints.
Proc Start(std::vector<std::string> args, size_t want)
{
    int fds[2];
    Proc p;
    if (pipe(fds) != 0)
        return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    args.insert(args.begin(), S5SIM_PATH);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&p.pid, S5SIM_PATH, &fa, nullptr, argv.data(), environ) != 0)
        p.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string line;
    pollfd q{fds[0], POLLIN, 0};
    char c = 0;
    while (p.lines.size() < want && poll(&q, 1, 5000) > 0 && read(fds[0], &c, 1) == 1) {
        if (c == '\n') {
            p.lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    close(fds[0]);
    return p;
}

void Stop(Proc &p)
{
    if (p.pid > 0) {
        kill(p.pid, SIGTERM);
        waitpid(p.pid, nullptr, 0);
    }
    p.pid = -1;
}

uint32_t Jobs()
{
    return sondrik::FindChannel(kChannel)->TelegramCount.load();
}

struct Figures {
    double itemsPerSecond = 0, cpuUsPerJob = 0, jobsPerCycle = 0;
};

Figures Poll(const std::string &device, int items)
{
    Figures f;
    RK512_SetCommDevice(kChannel, device.c_str());
    RK512_SetComm(kChannel, 1, 38400, 2, 8, 0, 0);
    RK512_SetParam(kChannel, 1000, 0, 500, 2, true, false);
    RK512_ClearItems(kChannel);
    for (int i = 0; i < items; ++i)
        RK512_AddItem(kChannel, 0, 0, 10, static_cast<short>(i), 2);
    if (!RK512_OpenComm(kChannel) || !RK512_StartPolling(kChannel)) {
        std::printf("  %s: did not open\n", device.c_str());
        RK512_CloseComm(kChannel);
        return f;
    }
    RK512_WaitPageRead(kChannel, 10000);
    const int c0 = RK512_PollCycles(kChannel);
    const uint32_t j0 = Jobs();
    const double t0 = Now(), cpu0 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds)); // the measured stretch
    const int cycles = RK512_PollCycles(kChannel) - c0;
    const uint32_t jobs = Jobs() - j0;
    const double t = Now() - t0, cpu = ProcessCpu() - cpu0;
    RK512_StopPolling(kChannel);
    RK512_CloseComm(kChannel);
    RK512_ClearItems(kChannel);
    f.itemsPerSecond = cycles * static_cast<double>(items) / t;
    f.cpuUsPerJob = jobs ? cpu * 1e6 / jobs : 0;
    f.jobsPerCycle = cycles ? static_cast<double>(jobs) / cycles : 0;
    return f;
}

struct Direct {
    double medianUs = 0, cpuUsPerJob = 0;
    size_t jobs = 0;
};

Direct DirectReads(const std::string &device)
{
    Direct d;
    RK512_SetCommDevice(kChannel, device.c_str());
    RK512_SetComm(kChannel, 1, 38400, 2, 8, 0, 0);
    RK512_SetParam(kChannel, 1000, 0, 500, 2, true, false);
    if (!RK512_OpenComm(kChannel))
        return d;
    std::vector<double> times;
    const double t0 = Now(), cpu0 = ProcessCpu();
    while (Now() - t0 < kSeconds) {
        int v = 0;
        const double s = Now();
        if (RK512_DirectReadData(kChannel, 0, 10, 0, &v) != 0)
            break;
        times.push_back((Now() - s) * 1e6);
    }
    const double cpu = ProcessCpu() - cpu0;
    RK512_CloseComm(kChannel);
    if (times.empty())
        return d;
    std::sort(times.begin(), times.end());
    d.medianUs = times[times.size() / 2];
    d.jobs = times.size();
    d.cpuUsPerJob = cpu * 1e6 / static_cast<double>(times.size());
    return d;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    Proc fast = Start({"--pty", "--fetch-write", "0"}, 2);
    Proc paced = Start({"--pty", "--pace", "--baud", "38400"}, 1);
    Proc iso = Start({"--iso", "0"}, 1);
    if (fast.lines.size() < 2 || paced.lines.empty() || iso.lines.empty()) {
        std::fprintf(stderr, "cp_bench: the simulators did not start\n");
        return 1;
    }
    const std::string tcp = "s5tcp://" + fast.lines[1].substr(std::string("fetch-write on ").size());
    const std::string isoDev =
        "s5iso://" + iso.lines[0].substr(std::string("iso-on-tcp on ").size()) + "?local=0100&remote=0102";
    struct Way {
        const char *name;
        std::string device;
    };
    const Way ways[] = {{"pty, RK 512, 38400 baud", paced.lines[0]},
                        {"pty, RK 512, unpaced", fast.lines[0]},
                        {"s5tcp://", tcp},
                        {"s5iso://", isoDev}};
    std::printf("polled data words, cyclic, %.0f s per way (items per second; CPU of this process per job)\n", kSeconds);
    std::printf("  %-26s %6s %14s %12s %16s\n", "way", "items", "items/s", "jobs/cycle", "CPU us/job");
    for (const Way &w : ways)
        for (int items : {64, 256}) {
            const Figures f = Poll(w.device, items);
            std::printf("  %-26s %6d %14.0f %12.1f %16.1f\n", w.name, items, f.itemsPerSecond, f.jobsPerCycle,
                        f.cpuUsPerJob);
        }
    std::printf("\n1-word direct read (RK512_DirectReadData), %.0f s per way\n", kSeconds);
    std::printf("  %-26s %12s %10s %16s\n", "way", "median us", "jobs", "CPU us/job");
    for (const Way &w : ways) {
        const Direct d = DirectReads(w.device);
        std::printf("  %-26s %12.1f %10zu %16.1f\n", w.name, d.medianUs, d.jobs, d.cpuUsPerJob);
    }
    RK512_SetCommDevice(kChannel, nullptr);
    Stop(fast);
    Stop(paced);
    Stop(iso);
    return 0;
}
