// Fuzz target: the receive path of a read or write, fed arbitrary partner bytes.
//
// The channel runs on a memory line (port/memory_line.h): the partner is a script and every
// wait runs on the line's clock, so time-outs, the character delay and the pauses of a link
// reset cost no real time. The input is one selector byte, then steps, each led by a byte L:
//   L < 0xE0         the partner waits for our next write, then sends the L bytes that follow
//   0xE0 <= L < 0xF0  the partner sends the next L - 0xE0 bytes at once (straight on)
//   L >= 0xF0        the partner is silent for (L - 0xEF) * 100 ms
// So the fuzzer steers connection set-up answers, acknowledgements, reaction telegrams
// (framing, end detection, block check, reaction header), continuation pieces, collisions,
// and gaps before and inside them on either side of the time-outs.
//
// Selector: bit 0 write (else read), bit 1 block check, bits 2-3 telegram data limit
// (none, 2, 4 or 128 bytes), bits 4-7 count of data words minus 1. Reads fetch DB1.DW0 on,
// writes send MW0 on. Two attempts a job, so that repeats and confirmation runs are reached.
#include "fuzz/script.h"
#include "port/memory_line.h"
#include "sondrik.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace sondrik;

namespace {

constexpr short kChannel = 5;
constexpr int kTimeOutMs = 1000;
constexpr int kResetMs = 500;

bool ValidResult(int result, bool write)
{
    // Direct multiple read 30000 + code, direct multiple write 40000 + code.
    const int base = write ? 40000 : 30000;
    return result == 0 || (result > base && result < base + 10000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t selector = data[0];
    const bool write = selector & 1;
    const bool blockCheck = selector & 2;
    static constexpr short kLimits[] = {0, 2, 4, 128};
    const short limit = kLimits[(selector >> 2) & 3];
    const short count = static_cast<short>(1 + (selector >> 4));

    auto line = std::make_shared<MemoryLine>();
    fuzzsupport::LoadScript(*line, data + 1, size - 1);
    RK512_CloseComm(kChannel);
    UnregisterMemoryLine("fuzz");
    if (!RegisterMemoryLine("fuzz", line) || !RK512_SetCommDevice(kChannel, "mem:fuzz") ||
        !RK512_SetTelegramDataLimit(kChannel, limit) ||
        !RK512_SetParam(kChannel, kTimeOutMs, 0, kResetMs, 2, blockCheck, false) || !RK512_OpenComm(kChannel))
        abort();

    int values[16] = {};
    int result;
    if (write) {
        for (int i = 0; i < count; ++i)
            values[i] = 0x1010 * (i + 1); // data DLEs that must travel doubled
        result = RK512_DirectMultiWriteData(kChannel, 8, 0, 0, count, values, sizeof values);
    } else {
        result = RK512_DirectMultiReadData(kChannel, 0, 1, 0, count, values, sizeof values);
    }
    if (!ValidResult(result, write))
        abort();
    // The status agrees with the result.
    if (result == 0 && RK512_ErrorCode(kChannel) != 0)
        abort();
    return 0;
}
