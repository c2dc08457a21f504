// Polling benchmark: the library polls the S5 simulator (a separate s5sim process on a
// pseudo-terminal, pacing its line at 9600 or 38400 baud 8E1) and this program prints, per
// item table: cycle time, telegrams per cycle, the theoretical line time of those
// telegrams, their ratio, and the CPU time of this (the polling) process per telegram.
// Then the CPU load of a polling thread (paced at 9600, and idle with on-request items)
// and the unpaced telegram rate.
#include "channel/channel_table.h"
#include "items/item_table.h"
#include "items/poll_cycle.h"
#include "protocol/framing.h"
#include "sondrik.h"
#include "bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace sondrik;
using namespace benchsupport;

namespace {

constexpr short kChannel = 0;
constexpr double kBitsPerChar = 11.0; // 8E1: start, 8 data, parity, stop

// Characters on the line for one read telegram whose answer carries `dataBytes` bytes
// without DLE: the requester sends STX, the request (header, DLE ETX, BCC), DLE for the
// reaction's STX and the final DLE; the PLC sends DLE, the acknowledging DLE, STX and the
// reaction (4 header bytes, data, DLE ETX, BCC).
double ReadTelegramChars(int type, int start, int end)
{
    const Bytes request = BuildTelegram(true, false, {type, 1, start, end}, Bytes());
    const double lib = 1 + static_cast<double>(request.size()) + 1 + 1;
    const double plc = 3 + 4 + ExpectedLength(type, start, end) + 3;
    return lib + plc;
}

// The same for a read split into pieces of at most `limit` data bytes: the command
// telegram with the first piece's reaction, then a continuation command (header FF 00 'E'
// area) with its reaction for each further piece.
double PiecedReadChars(int type, int start, int end, int limit)
{
    const double total = ExpectedLength(type, start, end);
    const Bytes first = BuildTelegram(true, false, {type, 1, start, end}, Bytes());
    const Bytes next = BuildContinuation(true, false, type, Bytes());
    double chars = 0;
    for (double done = 0; done < total; done += limit) {
        const double piece = std::min<double>(limit, total - done);
        chars += 1 + static_cast<double>((done == 0 ? first : next).size()) + 1 + 1 + 3 + 4 + piece + 3;
    }
    return chars;
}

struct Item {
    short type, db, number;
};

struct Table {
    const char *name;
    std::vector<Item> items;
    double lineChars; // all telegrams of one cycle
    int telegrams;
};

Table DataWords(int n)
{
    Table t{nullptr, {}, 0, 0};
    for (int i = 0; i < n; ++i)
        t.items.push_back({0, 1, static_cast<short>(i)});
    for (int first = 0; first < n; first += 128) {
        const int last = std::min(n, first + 128) - 1;
        t.lineChars += ReadTelegramChars(0, first, last);
        ++t.telegrams;
    }
    return t;
}

// n data words polled against a communications processor that takes 128 data bytes per
// telegram, with the library's telegram data limit at 128.
Table PiecedDataWords(int n)
{
    Table t = DataWords(n);
    t.lineChars = 0;
    t.telegrams = 0;
    for (int first = 0; first < n; first += 128) {
        const int last = std::min(n, first + 128) - 1;
        t.lineChars += PiecedReadChars(0, first, last, 128);
        t.telegrams += (2 * (last - first + 1) + 127) / 128;
    }
    return t;
}

Table Mixed()
{
    Table t{"mix: 16 DW, 16 MB, 8 MW, 8 EB, 4 T, 4 Z", {}, 0, 0};
    auto add = [&](short type, short db, int count, int step) {
        for (int i = 0; i < count; ++i)
            t.items.push_back({type, db, static_cast<short>(i * step)});
        // Byte-addressed words are requested as one operand number per item.
        t.lineChars += ReadTelegramChars(type, 0, count - 1);
        ++t.telegrams;
    };
    add(0, 1, 16, 1);
    add(3, 0, 16, 1);
    add(8, 0, 8, 2);
    add(1, 0, 8, 1);
    add(4, 0, 4, 1);
    add(5, 0, 4, 1);
    return t;
}

bool Setup(const Sim &sim, const std::vector<Item> &items, short readMode, unsigned baud = 9600, short limit = 0)
{
    RK512_CloseComm(kChannel);
    RK512_ClearItems(kChannel);
    if (!RK512_SetTelegramDataLimit(kChannel, limit))
        return false;
    for (const auto &it : items)
        if (RK512_AddItem(kChannel, 0, it.type, it.db, it.number, readMode) < 0)
            return false;
    return RK512_SetCommDevice(kChannel, sim.path.c_str()) && RK512_SetComm(kChannel, 1, baud ? baud : 38400, 2, 8, 0, 0) &&
           RK512_SetParam(kChannel, 2000, 0, 1000, 2, true, false) &&
           RK512_OpenComm(kChannel);
}

void MeasureTable(const Sim &sim, unsigned baud, const Table &t, short limit = 0)
{
    if (!Setup(sim, t.items, 2, baud, limit)) {
        std::printf("  %-40s setup failed\n", t.name);
        return;
    }
    TV5EV512 &ch = *FindChannel(kChannel);
    PollCycle(ch); // warm-up: builds the poll index
    const uint32_t telegrams0 = ch.TelegramCount.load();
    const int cycles = baud ? std::max(3, static_cast<int>(2.0 / (t.lineChars * kBitsPerChar / baud))) : 200;
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    for (int i = 0; i < cycles; ++i)
        PollCycle(ch);
    // The polling thread pauses 1 ms between cycles.
    const double cycle = (Now() - t0) / cycles + 0.001;
    const double cpu = ProcessCpu() - cpu0;
    const double telegrams = static_cast<double>(ch.TelegramCount.load() - telegrams0) / cycles;
    const double line = baud ? t.lineChars * kBitsPerChar / baud : 0;
    const int errors = RK512_ErrorCount(kChannel);
    if (baud)
        std::printf("  %-40s %9.1f ms %6.1f %11.1f ms %7.3f %9.1f us%s\n", t.name, cycle * 1e3, telegrams,
                    (line + 0.001) * 1e3, cycle / (line + 0.001), cpu / (cycles * telegrams) * 1e6,
                    errors ? "  (link errors!)" : "");
    RK512_CloseComm(kChannel);
}

double PollingThreadLoad(const Sim &sim, const std::vector<Item> &items, short readMode, double seconds)
{
    if (!Setup(sim, items, readMode) || !RK512_StartPolling(kChannel))
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double load = (ProcessCpu() - cpu0) / (Now() - t0);
    RK512_StopPolling(kChannel);
    RK512_CloseComm(kChannel);
    return load;
}

// Telegrams per second and CPU per telegram of back-to-back one-word polling cycles.
std::pair<double, double> Unpaced(TV5EV512 &ch, double seconds)
{
    PollCycle(ch);
    const uint32_t n0 = ch.TelegramCount.load();
    const double cpu0 = ProcessCpu();
    const double t0 = Now();
    while (Now() - t0 < seconds)
        PollCycle(ch);
    const double elapsed = Now() - t0;
    const double n = ch.TelegramCount.load() - n0;
    return {n / elapsed, (ProcessCpu() - cpu0) / n * 1e6};
}

void RK512_CALL CountTrace(short, int, const unsigned char *, int count, void *user)
{
    *static_cast<long *>(user) += count;
}

// The unpaced rate without a line trace and with one that does nothing but count.
int MeasureUnpaced(double seconds)
{
    Sim sim = StartSim(0);
    if (!Setup(sim, DataWords(1).items, 2))
        return 1;
    TV5EV512 &ch = *FindChannel(kChannel);
    long traced = 0;
    for (bool trace : {false, true, false}) {
        RK512_SetTraceProc(kChannel, trace ? CountTrace : nullptr, &traced);
        const auto [rate, cpu] = Unpaced(ch, seconds);
        std::printf("unpaced, line trace %-3s: %.0f telegrams/s (one data word each), %.1f us CPU per telegram\n",
                    trace ? "on" : "off", rate, cpu);
    }
    RK512_SetTraceProc(kChannel, nullptr, nullptr);
    RK512_CloseComm(kChannel);
    StopSim(sim);
    return traced > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // --unpaced [SECONDS]: only the unpaced figures, with and without a line trace.
    if (argc > 1 && std::string(argv[1]) == "--unpaced")
        return MeasureUnpaced(argc > 2 ? std::atof(argv[2]) : 2.0);

    std::vector<Table> tables;
    for (int n : {1, 16, 128, 256}) {
        tables.push_back(DataWords(n));
        static std::string names[4];
        static int k = 0;
        names[k] = std::to_string(n) + " data word" + (n > 1 ? "s" : "");
        tables.back().name = names[k++].c_str();
    }
    tables.push_back(Mixed());

    std::printf("Polling benchmark (s5sim pacing 8E1, 11 bits per character; TimeScan 0)\n");
    for (unsigned baud : {9600u, 38400u}) {
        Sim sim = StartSim(baud);
        if (sim.path.empty()) {
            std::printf("cannot start %s\n", S5SIM_PATH);
            return 1;
        }
        std::printf("\n%u baud:\n  %-40s %12s %6s %14s %7s %12s\n", baud, "item table", "cycle", "tel.",
                    "line+pause", "ratio", "CPU/tel.");
        for (const auto &t : tables)
            MeasureTable(sim, baud, t);
        if (baud == 9600) {
            const double busy = PollingThreadLoad(sim, DataWords(16).items, 2, 3.0);
            const double idle = PollingThreadLoad(sim, DataWords(16).items, 1, 3.0);
            std::printf("  process CPU while polling 16 cyclic data words: %.2f %% of a core\n", busy * 100);
            std::printf("  process CPU while idle (16 on-request items):   %.2f %% of a core\n", idle * 100);
        }
        StopSim(sim);
    }

    std::printf("\nAgainst a real CP (s5sim --max-data 128), telegram data limit 128:\n");
    std::vector<Table> pieced;
    for (int n : {64, 128, 200, 256}) {
        pieced.push_back(PiecedDataWords(n));
        static std::string names[4];
        static int k = 0;
        names[k] = std::to_string(n) + " data words in pieces";
        pieced.back().name = names[k++].c_str();
    }
    for (unsigned baud : {9600u, 38400u}) {
        Sim sim = StartSim(baud, 128);
        if (sim.path.empty())
            return 1;
        std::printf("%u baud:\n  %-40s %12s %6s %14s %7s %12s\n", baud, "item table", "cycle", "tel.",
                    "line+pause", "ratio", "CPU/tel.");
        for (const auto &t : pieced)
            MeasureTable(sim, baud, t, 128);
        StopSim(sim);
    }

    std::printf("\n");
    return MeasureUnpaced(2.0);
}
