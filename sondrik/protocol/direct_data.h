#pragma once
// Direct reads and writes of PLC data with one blocking call each.
#include "channel/channel.h"

namespace sondrik {

int32_t DirectReadData(TV5EV512 &ch, int32_t type, int32_t db, int32_t address, int32_t *value);
int32_t DirectWriteData(TV5EV512 &ch, int32_t type, int32_t db, int32_t address, int32_t value);
int32_t DirectMultiReadData(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t count, int32_t *values,
                            int32_t sizeInBytes);
// dataBlocks: data block words (type 0) are taken too; without it they are refused (4) as
// RK512_DirectMultiWriteData has always done.
int32_t DirectMultiWriteData(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t count,
                             const int32_t *values, int32_t sizeInBytes, bool dataBlocks = false);

} // namespace sondrik
