#pragma once
// Saving a channel's settings and item table to a configuration file and loading them.
#include "channel/channel.h"

namespace sondrik {

constexpr const char *kDefaultConfigFile = "v5ev512.cfg";

bool SaveChannel(TV5EV512 &ch, const char *fileName);
bool LoadChannel(TV5EV512 &ch, const char *fileName);

} // namespace sondrik
