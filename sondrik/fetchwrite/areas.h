#pragma once
// The library's area types (0 data words ... 10 periphery output words) as FETCH/WRITE
// requests.
#include "fetchwrite/codec.h"

#include <cstdint>

namespace sondrik::fetchwrite {

// The request for operands start..end of area `type` (data block `db` for type 0), as the
// RK 512 side counts them: n = end - start + 1 words of a word area (for the byte-addressed
// words 6 ... 10, 2n bytes from byte `start`) or n bytes of a byte area. False when the
// area is unknown or the range does not fit the header (start and block 16 and 8 bits) or
// the CP's largest job.
bool RequestFor(uint8_t op, int32_t type, int32_t db, int32_t start, int32_t end, Request &out);

} // namespace sondrik::fetchwrite
