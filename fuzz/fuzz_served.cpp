// Fuzz target: jobs the PLC starts against served data blocks, through framing, the link
// procedure and the responder, on a memory line (port/memory_line.h) so that every wait
// runs on the line's clock.
//
// The input is one selector byte, then the partner's script (fuzz/script.h): SEND and FETCH
// command telegrams, continuation telegrams, coordination flags, wrong block checks,
// missing acknowledgements, gaps. The channel serves DB20 (64 words, read and write), DB21
// (4 words, read only) and DB22 (4 words, write only) and answers each telegram it takes as
// the listener does; jobs served are taken off the queue and checked against the blocks.
//
// Selector: bit 0 block check, bits 1-2 telegram data limit (none, 2, 4 or 128 bytes),
// bit 3 the client clears the coordination flag of each job it takes, bit 4 two attempts a
// reaction (else one), bit 5 our own FETCH of DB20.DW0..3 runs first, so that the PLC's
// telegrams meet a job of ours (a collision: we give way and serve the PLC's job first).
#include "channel/channel.h"
#include "fuzz/script.h"
#include "port/memory_line.h"
#include "protocol/link.h"
#include "protocol/transactions.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

using namespace sondrik;

namespace {

constexpr int kTimeOutMs = 1000;
constexpr int kMostTelegrams = 64;

struct Served {
    int db, words, access;
};
constexpr Served kBlocks[] = {
    {20, 64, RK512_SERVE_READ | RK512_SERVE_WRITE},
    {21, 4, RK512_SERVE_READ},
    {22, 4, RK512_SERVE_WRITE},
};

// A job served without an error: a SEND or FETCH whose words lie inside a block that allows
// its access.
void CheckRecord(const RK512ServedJob &j)
{
    if (j.Error != 0)
        return; // a refused telegram is recorded with whatever its header held
    if (j.Command != 'A' && j.Command != 'E')
        abort();
    for (const Served &b : kBlocks) {
        if (b.db != j.NumDB)
            continue;
        const int access = j.Command == 'A' ? RK512_SERVE_WRITE : RK512_SERVE_READ;
        if (!(b.access & access) || j.Start < 0 || j.Count < 1 || j.Start + j.Count > b.words)
            abort();
        return;
    }
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t selector = data[0];
    static constexpr int32_t kLimits[] = {0, 2, 4, 128};

    auto line = std::make_shared<MemoryLine>();
    fuzzsupport::LoadScript(*line, data + 1, size - 1);
    UnregisterMemoryLine("served");
    if (!RegisterMemoryLine("served", line))
        abort();

    // A channel of its own, opened without the listener: this thread is the listener.
    auto ch = std::make_unique<TV5EV512>();
    ch->BlockCheck = selector & 1;
    ch->TelegramDataLimit = kLimits[(selector >> 1) & 3];
    ch->AttemptsCom = (selector & 0x10) ? 2 : 1;
    ch->TimeOut = kTimeOutMs;
    ch->TimeReset = 500;
    for (const Served &b : kBlocks)
        if (!ch->Served.Define(b.db, b.words, b.access))
            abort();
    if (!ch->Port.SetBuffers(kEvRxChar, kTimeOutMs, 2048, 1024) || !ch->Port.SetDevice("mem:served") ||
        !ch->Port.Open())
        abort();
    ch->ClosedByClient = false;

    // The jobs served so far, as the client takes them.
    const auto takeJobs = [&] {
        RK512ServedJob j;
        while (ch->Served.Take(j, 0)) {
            CheckRecord(j);
            if ((selector & 0x08) && ServedData::NamesFlag(j.CoordByte, j.CoordBit))
                ch->Served.ClearFlag(j.CoordByte, j.CoordBit);
        }
    };
    if (selector & 0x20) {
        Bytes out;
        const int32_t code = Fetch(*ch, 0, 20, 0, 3, out);
        if (code == 0 && out.size() != 8)
            abort();
        takeJobs();
    }
    for (int k = 0; k < kMostTelegrams && ch->Port.IsOpen(); ++k) {
        if (ch->Port.InQueue() == 0) {
            uint32_t events = 0;
            ComStat stat;
            if (!ch->Port.WaitEvents(events, 500, stat) && line->ScriptDone())
                break;
            if (ch->Port.InQueue() == 0)
                continue;
        }
        {
            std::lock_guard<std::mutex> port(ch->PortLock);
            TakePartnerTelegram(*ch);
        }
        takeJobs();
    }
    ch->Port.Close();
    return 0;
}
