#pragma once
// A channel's read and write jobs: the one way in for the polling engine and the direct
// calls, and the two ways out: RK 512 over the link procedure (protocol/transactions.h), or
// FETCH/WRITE to an Ethernet CP (fetchwrite/jobs.h) when the port was opened on one.
#include "channel/channel.h"

namespace sondrik {

// Reads operands start..end of an area into `out`: 0, 2000 + code, or kBrokenOff.
int32_t ReadJob(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out);
// Writes them from `payload` (telegram bytes, DLE-doubled): 0, 3000 + code, or kBrokenOff.
int32_t WriteJob(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &payload);
// What comes before a read of an input or output area (the periphery read of RK 512 with
// PeripheryIO; nothing on a CP, whose process image is the PLC's own).
void PrepareRead(TV5EV512 &ch, int32_t type);
// Most operands one job of the polling engine takes: `rk512Most` on the link procedure,
// the CP's largest job on a CP.
int32_t MostJobOperands(const TV5EV512 &ch, int32_t type, int32_t rk512Most);

} // namespace sondrik
