// What the line trace costs the link layer per chunk: off (no function installed) and on
// (a function that does nothing), next to the emptiest call a chunk could make.
#include "channel/line_trace.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

const uint8_t kChunk[13] = {0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF9};

void RK512_CALL Nothing(short, int, const unsigned char *data, int, void *)
{
    benchmark::DoNotOptimize(data);
}

void TraceOff(benchmark::State &state)
{
    sondrik::LineTrace trace;
    for (auto _ : state) {
        trace.Emit(sondrik::LineTrace::kSent, kChunk, sizeof kChunk);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(TraceOff);

void TraceOn(benchmark::State &state)
{
    sondrik::LineTrace trace;
    trace.Set(0, Nothing, nullptr);
    for (auto _ : state) {
        trace.Emit(sondrik::LineTrace::kSent, kChunk, sizeof kChunk);
        benchmark::ClobberMemory();
    }
    trace.Set(0, nullptr, nullptr);
}
BENCHMARK(TraceOn);

void NoTraceAtAll(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::ClobberMemory();
}
BENCHMARK(NoTraceAtAll);

} // namespace

BENCHMARK_MAIN();
