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

// Back-off of reads the PLC refuses without data: the polling cycle asks for such an item
// again only RefusedReadPause(refusals in a row) ms after the last refusal: 1 s, 2 s,
// 4 s, then every 8 s while the PLC keeps refusing.
constexpr uint32_t kFirstRefusalPauseMs = 1000;
constexpr int32_t kMaxRefusalDoublings = 3;
constexpr int32_t kMaxRefusalCount = 1000;
uint32_t RefusedReadPause(int32_t refusals);

bool DirectRead(TV5EV512 &ch, int32_t first, int32_t last);
bool DirectWrite(TV5EV512 &ch, int32_t first, int32_t last);

} // namespace sondrik
