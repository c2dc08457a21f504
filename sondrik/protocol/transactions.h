#pragma once
// The read (FETCH) and write (SEND) transactions: one telegram each, run through the
// job cycle, with the channel's error code, last error code and on-line flag updated.
#include "channel/channel.h"
#include "protocol/link.h"

namespace sondrik {

// Constants every caller passes.
constexpr int32_t kConfirmRepeats = 1;

// Results of both: 0, 2000/3000 + code, or kBrokenOff (link.h) when a stop of polling or a
// close of the port ended the exchange; that reports nothing and changes no status.

// Reads start..end of an area into `out` (telegram order). 0 or 2000 + code.
int32_t Fetch(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out);
// Writes start..end of an area from `payload` (already DLE-doubled). 0 or 3000 + code.
int32_t Send(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &payload);
// With the channel's PeripheryIO set, an input read (EB, EW) is preceded by a read of the
// input periphery and an output read (AB, AW) by one of the output periphery. Its result
// is not examined.
void PeripheryPreRead(TV5EV512 &ch, int32_t type);

} // namespace sondrik
