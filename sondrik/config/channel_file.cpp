#include "config/channel_file.h"

namespace sondrik {

bool SaveChannel(TV5EV512 &, const char *) { return false; }
bool LoadChannel(TV5EV512 &, const char *) { return false; }

} // namespace sondrik
