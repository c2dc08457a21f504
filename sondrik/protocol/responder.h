#pragma once
// The responding side of RK 512: takes apart a telegram the PLC started (a SEND or FETCH
// of a served data block, or a continuation telegram of one), checks its header against
// the served data, stores or loads the words and builds the reaction.
#include "channel/channel.h"

#include <cstddef>

namespace sondrik {

// The words of a SEND that has arrived whole, stored once the PLC takes its reaction.
struct PendingStore {
    bool due = false;
    int numDb = 0, start = 0;
    Bytes bytes;
    uint8_t coordByte = 0xFF, coordBit = 0x0F;
};

struct ServeOutcome {
    Bytes reaction;     // reaction header and data, before DLE doubling; empty: none is sent
    bool finished = false; // the job is over (served or refused): `record` tells how
    RK512ServedJob record{};
    PendingStore store; // a SEND served with error 0: its data
};

// A telegram with a job's header: a command telegram (SEND or FETCH, `00 00 A` or
// `00 00 E`) or a continuation telegram of one (`FF 00 A`, `FF 00 E`). Never a reaction.
bool IsJobTelegram(const Bytes &plain);

// `plain`: the telegram's bytes without DLE doubling, end mark and block check. A reaction
// telegram (00 00 00 n, or FF 00 00 n) is no job: it gets no reaction of its own, which the
// partner could take for a job again, and leaves a job under way as it is.
// `fetchLimit`: most data bytes of one FETCH reaction. `job` carries a job from its command
// telegram to its last continuation telegram. A SEND's words are not stored here: the
// outcome carries them (checked already) for the caller to store.
ServeOutcome Respond(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &plain, size_t fetchLimit);

} // namespace sondrik
