#pragma once
// The responding side of RK 512: takes apart a telegram the PLC started (a SEND or FETCH
// of a served data block, or a continuation telegram of one), checks its header against
// the served data, stores or loads the words and builds the reaction.
#include "channel/channel.h"

#include <cstddef>

namespace sondrik {

struct ServeOutcome {
    Bytes reaction;     // reaction header and data, before DLE doubling
    bool finished = false; // the job is over (served or refused): `record` tells how
    RK512ServedJob record{};
};

// `plain`: the telegram's bytes without DLE doubling, end mark and block check.
// `fetchLimit`: most data bytes of one FETCH reaction. `job` carries a job from its command
// telegram to its last continuation telegram.
ServeOutcome Respond(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &plain, size_t fetchLimit);

} // namespace sondrik
