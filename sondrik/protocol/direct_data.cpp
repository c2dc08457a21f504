#include "protocol/direct_data.h"

namespace sondrik {

int32_t DirectReadData(TV5EV512 &, int32_t, int32_t, int32_t, int32_t *) { return 10001; }
int32_t DirectWriteData(TV5EV512 &, int32_t, int32_t, int32_t, int32_t) { return 20001; }
int32_t DirectMultiReadData(TV5EV512 &, int32_t, int32_t, int32_t, int32_t, int32_t *, int32_t) { return 30001; }
int32_t DirectMultiWriteData(TV5EV512 &, int32_t, int32_t, int32_t, int32_t, const int32_t *, int32_t) { return 40001; }

} // namespace sondrik
