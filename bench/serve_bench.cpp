// Serving the PLC's own jobs on a pty: how soon the PLC's STX is answered with DLE, and how
// soon the reaction's STX follows the DLE that acknowledged the PLC's telegram, over 1000
// jobs on an idle channel and on a polling one. Prints figures; asserts nothing.
#include "sondrik.h"
#include "../tests/e2e/scripted_cp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace scriptedcp;
using Clock = std::chrono::steady_clock;

namespace {

double Us(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void Print(const char *what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-40s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("%-40s median %8.0f us  max %8.0f us  (%zu jobs)\n", what, v[v.size() / 2], v.back(), v.size());
}

void Run(const char *label, int jobs)
{
    constexpr short ch = 0;
    testsupport::PtyPair pty;
    RK512_SetCommDevice(ch, pty.path().c_str());
    RK512_SetParam(ch, 500, 10, 100, 2, true, false);
    RK512_DefineServedBlock(ch, 20, 64, RK512_SERVE_READ | RK512_SERVE_WRITE);
    if (!RK512_OpenComm(ch)) {
        std::printf("cannot open %s\n", pty.path().c_str());
        return;
    }
    std::vector<double> dle, reaction;
    const Bytes send = Frame(B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, 0x12, 0x34}));
    for (int k = 0; k < jobs; ++k) {
        const auto t0 = Clock::now();
        pty.send({STX});
        if (pty.receive(1, 2000) != Bytes{DLE})
            continue;
        const auto t1 = Clock::now();
        pty.send(send);
        if (pty.receive(1, 2000) != Bytes{DLE})
            continue;
        const auto t2 = Clock::now();
        if (pty.receive(1, 2000) != Bytes{STX})
            continue;
        const auto t3 = Clock::now();
        pty.send({DLE});
        if (ReadTelegram(pty).empty())
            continue;
        pty.send({DLE});
        dle.push_back(Us(t1 - t0));
        reaction.push_back(Us(t3 - t2));
    }
    std::printf("%s\n", label);
    Print("  STX -> DLE", dle);
    Print("  telegram's DLE -> reaction's STX", reaction);
    RK512_CloseComm(ch);
    RK512_DefineServedBlock(ch, 20, 0, 0);
    RK512_SetCommDevice(ch, nullptr);
}

// Polling cycles a second against a CP that answers the channel's reads and, with
// `periodMs`, sends into a served block that often.
double PollingRate(int periodMs, int seconds)
{
    constexpr short ch = 0;
    testsupport::PtyPair pty;
    RK512_SetCommDevice(ch, pty.path().c_str());
    RK512_SetParam(ch, 500, 0, 100, 2, true, false);
    RK512_DefineServedBlock(ch, 20, 64, RK512_SERVE_READ | RK512_SERVE_WRITE);
    RK512_ClearItems(ch);
    for (short dw = 0; dw < 4; ++dw)
        RK512_AddItem(ch, 0, 0, 10, dw, 2);
    if (!RK512_OpenComm(ch))
        return 0;
    int cycles = 0;
    {
        BusyCp cp(pty, 0, periodMs);
        RK512_StartPolling(ch);
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end)
            if (RK512_WaitPageRead(ch, 1000))
                ++cycles;
        RK512_StopPolling(ch);
        cp.Stop();
        std::printf("  CP jobs served %d, failed %d; channel errors %d\n", cp.ownServed.load(), cp.ownFailed.load(),
                    RK512_ErrorCount(ch));
    }
    RK512_CloseComm(ch);
    RK512_ClearItems(ch);
    RK512_DefineServedBlock(ch, 20, 0, 0);
    RK512_SetCommDevice(ch, nullptr);
    return cycles / static_cast<double>(seconds);
}

} // namespace

int main()
{
    Run("idle channel (the listener answers)", 1000);
    const double quiet = PollingRate(0, 5);
    const double busy = PollingRate(100, 5);
    std::printf("polling, 4 words: %.1f cycles/s without PLC jobs, %.1f with a PLC SEND every 100 ms (ratio %.2f)\n",
                quiet, busy, quiet > 0 ? busy / quiet : 0.0);
    return 0;
}
