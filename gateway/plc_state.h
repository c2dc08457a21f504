#pragma once
// What one PLC looks like right now, for the status page, /api/status, the metrics and the
// health topic: a copy its worker fills under its own lock, read by the HTTP thread and the
// main loop without touching the channel.
#include <sondrik.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace gateway {

struct ItemState {
    std::string name;
    std::string operand;
    std::string value; // as S5 text ("KG +0.1250000+01", "4660"); "" before the first good read
    bool read = false; // a read (good or bad) has been seen
    bool good = false;
    int error = 0;
    std::chrono::steady_clock::time_point goodAt{}; // the last good read; epoch: never
};

struct TraceLine {
    std::string ts;   // ISO time
    bool sent = false;
    std::string text; // "FETCH DB10 DW0 n=2", "DLE", "reaction ok, data 12 34"
};

// Upper bounds (seconds) of the read-cycle and job duration histograms (the library's job
// buckets are the same); the last bucket is +Inf.
inline constexpr std::array<double, 11> kCycleBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct PlcState {
    std::string name;
    std::string device;
    int cycleMs = 0; // configured period
    bool statusKnown = false;
    bool online = false;
    std::string reason; // why off line
    int lastError = 0;  // the channel's last error code, 0 none
    std::string lastErrorText;
    int lastCycleMs = 0;
    long long cycles = 0;
    long long errors = 0; // the channel's error count since the port was opened
    RK512LinkCounters link{};
    RK512JobDurations jobDurations{};
    long long writesDone = 0;
    long long writesFailed = 0;
    long long servedOk = 0;
    long long servedFailed = 0;
    int queuedWrites = 0;
    std::chrono::steady_clock::time_point goodReadAt{}; // last cycle with a good item; epoch: never
    std::array<uint64_t, kCycleBuckets.size() + 1> cycleBuckets{};
    double cycleSeconds = 0; // sum of the cycles' durations
    std::vector<ItemState> items;
    bool tracing = false;
    std::deque<TraceLine> trace; // the latest lines, newest last
};

} // namespace gateway
