// Fuzz target: the receive path of a read or write, fed arbitrary partner bytes.
//
// The library opens the slave side of a pseudo-terminal; the harness plays the partner on
// the master side. The input is one selector byte, then chunks (a length byte and that many
// bytes): each time the library has sent something, the partner answers with the next
// chunk. So the fuzzer steers connection set-up answers, acknowledgements, reaction
// telegrams (framing, end detection, block check, reaction header), continuation pieces
// and collisions. The link time-out is short, so an input that runs dry ends quickly.
//
// Selector: bit 0 write (else read), bit 1 block check, bits 2-3 telegram data limit
// (none, 2, 4 or 128 bytes), bits 4-7 count of data words minus 1. Reads fetch DB1.DW0 on,
// writes send MW0 on.
#include "sondrik.h"
#include "tests/support/pty_pair.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr short kChannel = 5;
constexpr int kTimeOutMs = 20;

testsupport::PtyPair &Pty()
{
    static testsupport::PtyPair pty;
    return pty;
}

void DrainMaster(int fd)
{
    uint8_t buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Answers each burst of the library's bytes with the next chunk until told to stop.
void Partner(const std::vector<std::vector<uint8_t>> &chunks, const std::atomic<bool> &stop)
{
    const int fd = Pty().master();
    size_t next = 0;
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0)
            continue;
        uint8_t buf[4096];
        if (read(fd, buf, sizeof buf) <= 0)
            continue;
        if (next < chunks.size())
            Pty().send(chunks[next++]);
    }
}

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
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        chunks.emplace_back(data + at + 1, data + at + 1 + n);
        at += 1 + n;
    }

    testsupport::PtyPair &pty = Pty();
    RK512_CloseComm(kChannel);
    DrainMaster(pty.master());
    tcflush(pty.slave(), TCIOFLUSH);
    if (!RK512_SetCommDevice(kChannel, pty.path().c_str()) || !RK512_SetTelegramDataLimit(kChannel, limit) ||
        !RK512_SetParam(kChannel, kTimeOutMs, 0, 0, 1, blockCheck, false) || !RK512_OpenComm(kChannel))
        abort();

    std::atomic<bool> stop{false};
    std::thread partner(Partner, std::cref(chunks), std::cref(stop));
    int values[16] = {};
    int result;
    if (write) {
        for (int i = 0; i < count; ++i)
            values[i] = 0x1010 * (i + 1); // data DLEs that must travel doubled
        result = RK512_DirectMultiWriteData(kChannel, 8, 0, 0, count, values, sizeof values);
    } else {
        result = RK512_DirectMultiReadData(kChannel, 0, 1, 0, count, values, sizeof values);
    }
    stop = true;
    partner.join();
    if (!ValidResult(result, write))
        abort();
    // The status agrees with the result.
    if (result == 0 && RK512_ErrorCode(kChannel) != 0)
        abort();
    return 0;
}
