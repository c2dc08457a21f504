#include "items/poll_passes.h"

namespace sondrik {

bool ReadPass(TV5EV512 &, int32_t, int32_t, bool) { return false; }
bool WritePass(TV5EV512 &, int32_t, int32_t, bool) { return false; }
void BuildPollIndex(TV5EV512 &) {}
bool DirectRead(TV5EV512 &, int32_t, int32_t) { return false; }
bool DirectWrite(TV5EV512 &, int32_t, int32_t) { return false; }

} // namespace sondrik
