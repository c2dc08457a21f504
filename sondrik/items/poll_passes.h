#pragma once
// The read and write passes of the polling cycle, and the direct read and write of an
// item range that run the same passes on the caller's thread.
#include "channel/channel.h"

namespace sondrik {

// Each returns whether its last step ended with result 0; `sent` tells whether any
// telegram went out.
bool ReadPass(TV5EV512 &ch, int32_t start, int32_t end, bool throughIndex, bool *sent = nullptr);
bool WritePass(TV5EV512 &ch, int32_t start, int32_t end, bool throughIndex, bool *sent = nullptr);
void BuildPollIndex(TV5EV512 &ch);

bool DirectRead(TV5EV512 &ch, int32_t first, int32_t last);
bool DirectWrite(TV5EV512 &ch, int32_t first, int32_t last);

} // namespace sondrik
