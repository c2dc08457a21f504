// The library side by side with a minimal hand-written requester (reference_requester.cpp),
// against one unpaced s5sim process on a pseudo-terminal: back-to-back FETCH telegrams of 1
// and of 128 data words, in alternating rounds. Per round it measures CPU time per telegram
// and telegrams per second of each; it prints the library/reference ratios as median, min
// and max over the rounds, and the system calls per telegram of both. First it checks that
// both write the same bytes for the same request. The reference runs twice a round: with
// reads that block in read(), and with a poll() before each read, the least a requester
// needs whose waits a close or a stop from another thread must end at once; the second
// ratio shows what the library costs beyond that.
#include "bench_support.h"
#include "reference_requester.h"
#include "syscall_count.h"

#include "channel/channel_table.h"
#include "items/poll_cycle.h"
#include "sondrik.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace sondrik;
using namespace benchsupport;

namespace {

constexpr short kChannel = 0;
constexpr uint8_t kDb = 1;

struct Figures {
    double cpuUs = 0;   // CPU per telegram
    double rate = 0;    // telegrams per second
    double calls = 0;   // system calls per telegram
    bool ok = true;
};

bool OpenLibrary(const Sim &sim, int words)
{
    RK512_CloseComm(kChannel);
    RK512_ClearItems(kChannel);
    for (int i = 0; i < words; ++i)
        if (RK512_AddItem(kChannel, 0, 0, kDb, static_cast<short>(i), 2) < 0)
            return false;
    return RK512_SetCommDevice(kChannel, sim.path.c_str()) && RK512_SetComm(kChannel, 1, 38400, 2, 8, 0, 0) &&
           RK512_SetParam(kChannel, 2000, 0, 1000, 2, true, false) && RK512_OpenComm(kChannel);
}

Figures RunLibrary(const Sim &sim, int words, double seconds)
{
    Figures f;
    TV5EV512 &ch = *FindChannel(kChannel);
    if (!OpenLibrary(sim, words) || !PollCycle(ch)) // the first cycle builds the poll index
        return Figures{0, 0, 0, false};
    const uint32_t n0 = ch.TelegramCount.load();
    const auto e0 = ch.ErrorCount.load();
    const uint64_t c0 = syscalls::Count();
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    while (Now() - t0 < seconds)
        PollCycle(ch);
    const double elapsed = Now() - t0;
    const double n = ch.TelegramCount.load() - n0;
    f.cpuUs = (ProcessCpu() - cpu0) / n * 1e6;
    f.calls = static_cast<double>(syscalls::Count() - c0) / n;
    f.rate = n / elapsed;
    f.ok = ch.ErrorCount.load() == e0;
    RK512_CloseComm(kChannel);
    return f;
}

Figures RunReference(const Sim &sim, int words, double seconds, bool pollFirst = false)
{
    Figures f;
    const int fd = reference::Open(sim.path.c_str(), pollFirst);
    if (fd < 0)
        return Figures{0, 0, 0, false};
    uint8_t data[512];
    long n = 0;
    const uint64_t c0 = syscalls::Count();
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    while (Now() - t0 < seconds) {
        if (!reference::Fetch(fd, kDb, 0, static_cast<uint8_t>(words), data)) {
            f.ok = false;
            break;
        }
        ++n;
    }
    const double elapsed = Now() - t0;
    f.cpuUs = (ProcessCpu() - cpu0) / static_cast<double>(n) * 1e6;
    f.calls = static_cast<double>(syscalls::Count() - c0) / static_cast<double>(n);
    f.rate = static_cast<double>(n) / elapsed;
    reference::Close(fd);
    return f;
}

// What each writes for one FETCH of `words` words; empty on a failure.
std::string LibraryStream(const Sim &sim, int words)
{
    TV5EV512 &ch = *FindChannel(kChannel);
    if (!OpenLibrary(sim, words) || !PollCycle(ch))
        return {};
    syscalls::RecordWrites(true);
    PollCycle(ch);
    syscalls::RecordWrites(false);
    RK512_CloseComm(kChannel);
    return syscalls::Recorded();
}

std::string ReferenceStream(const Sim &sim, int words)
{
    const int fd = reference::Open(sim.path.c_str());
    uint8_t data[512];
    syscalls::RecordWrites(true);
    const bool ok = fd >= 0 && reference::Fetch(fd, kDb, 0, static_cast<uint8_t>(words), data);
    syscalls::RecordWrites(false);
    if (fd >= 0)
        reference::Close(fd);
    return ok ? syscalls::Recorded() : std::string();
}

struct Spread {
    double median, min, max;
};

Spread Of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

} // namespace

int main(int argc, char **argv)
{
    // --only library|reference WORDS SECONDS: one side alone, for a profiler.
    if (argc == 5 && std::string(argv[1]) == "--only") {
        Sim sim = StartSim(0);
        const int words = std::atoi(argv[3]);
        const double secs = std::atof(argv[4]);
        const Figures f = std::string(argv[2]) == "library" ? RunLibrary(sim, words, secs) : RunReference(sim, words, secs);
        std::printf("%s: %.1f us CPU, %.0f telegrams/s, %.1f system calls per telegram%s\n", argv[2], f.cpuUs, f.rate,
                    f.calls, f.ok ? "" : " (failed)");
        StopSim(sim);
        return f.ok ? 0 : 1;
    }
    // [ROUNDS [SECONDS]]: rounds per size (default 7) and seconds per measurement (0.4).
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0.4;
    Sim sim = StartSim(0);
    if (sim.path.empty()) {
        std::printf("cannot start %s\n", S5SIM_PATH);
        return 1;
    }
    int status = 0;
    std::printf("Library against a minimal hand-written requester (unpaced s5sim on a pty, FETCH back to back,\n"
                "%d alternating rounds of %.1f s each; ratio = library / reference)\n",
                rounds, seconds);
    for (int words : {1, 128}) {
        const std::string lib = LibraryStream(sim, words);
        const std::string ref = ReferenceStream(sim, words);
        if (lib.empty() || lib != ref) {
            std::printf("  %3d words: the byte streams differ (library %zu bytes, reference %zu bytes)\n", words,
                        lib.size(), ref.size());
            status = 1;
            continue;
        }
        std::vector<double> cpuRatio, rateRatio, libCpu, refCpu, libCalls, refCalls, libRate, refRate, pollCpuRatio,
            pollRateRatio;
        for (int r = 0; r < rounds; ++r) {
            Figures l, f, p;
            if (r % 2 == 0) {
                l = RunLibrary(sim, words, seconds);
                f = RunReference(sim, words, seconds);
                p = RunReference(sim, words, seconds, true);
            } else {
                p = RunReference(sim, words, seconds, true);
                f = RunReference(sim, words, seconds);
                l = RunLibrary(sim, words, seconds);
            }
            if (!l.ok || !f.ok || !p.ok) {
                std::printf("  %3d words: round %d failed (%s)\n", words, r, l.ok ? "reference" : "library");
                status = 1;
                break;
            }
            pollCpuRatio.push_back(l.cpuUs / p.cpuUs);
            pollRateRatio.push_back(l.rate / p.rate);
            cpuRatio.push_back(l.cpuUs / f.cpuUs);
            rateRatio.push_back(l.rate / f.rate);
            libCpu.push_back(l.cpuUs);
            refCpu.push_back(f.cpuUs);
            libCalls.push_back(l.calls);
            refCalls.push_back(f.calls);
            libRate.push_back(l.rate);
            refRate.push_back(f.rate);
        }
        if (cpuRatio.empty())
            continue;
        const Spread c = Of(cpuRatio), t = Of(rateRatio);
        std::printf("  %3d word%s, same %zu bytes written per FETCH by both:\n", words, words > 1 ? "s" : " ",
                    lib.size());
        std::printf("    CPU per telegram    library %6.1f us, reference %6.1f us; ratio median %.3f (min %.3f, max %.3f)\n",
                    Of(libCpu).median, Of(refCpu).median, c.median, c.min, c.max);
        std::printf("    telegrams per s     library %6.0f,    reference %6.0f;    ratio median %.3f (min %.3f, max %.3f)\n",
                    Of(libRate).median, Of(refRate).median, t.median, t.min, t.max);
        std::printf("    system calls/tel.   library %6.1f,    reference %6.1f\n", Of(libCalls).median,
                    Of(refCalls).median);
        const Spread pc = Of(pollCpuRatio), pt = Of(pollRateRatio);
        std::printf("    against the reference waiting in poll() before each read: CPU ratio median %.3f (min %.3f,\n"
                    "    max %.3f), telegrams per s ratio median %.3f (min %.3f, max %.3f)\n",
                    pc.median, pc.min, pc.max, pt.median, pt.min, pt.max);
        // A FETCH turns the line round six times (STX/DLE, request/DLE STX, DLE/reaction);
        // unpaced, the reference spends its time on little else.
        if (words == 1)
            std::printf("    one change of direction (reference: time per telegram / 6): %.1f us\n",
                        1e6 / Of(refRate).median / 6);
    }
    StopSim(sim);
    return status;
}
