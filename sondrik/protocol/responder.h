#pragma once
// The responding side of RK 512: takes apart a telegram the PLC started (a SEND or FETCH
// of a served data block, or a continuation telegram of one), checks its header against
// the served data, stores or loads the words and builds the reaction.
#include "channel/channel.h"

#include <cstddef>

namespace sondrik {

struct ServeOutcome {
    Bytes reaction;     // reaction header and data, before DLE doubling; empty: none is sent
    bool finished = false; // the job is over (served or refused): `record` tells how
    RK512ServedJob record{};
};

// A command telegram (SEND or FETCH, `00 00 A` or `00 00 E`): a job, never a reaction.
bool IsCommandTelegram(const Bytes &plain);

// `plain`: the telegram's bytes without DLE doubling, end mark and block check. A reaction
// telegram (00 00 00 n, or FF 00 00 n) is no job: it gets no reaction of its own, which the
// partner could take for a job again, and leaves a job under way as it is.
// `fetchLimit`: most data bytes of one FETCH reaction. `job` carries a job from its command
// telegram to its last continuation telegram.
ServeOutcome Respond(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &plain, size_t fetchLimit);

} // namespace sondrik
