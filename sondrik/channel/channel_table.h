#pragma once
#include "channel/channel.h"

namespace sondrik {

constexpr int kChannelCount = 256;

// The channel for a number, or null when the number is outside 0..255.
TV5EV512 *FindChannel(int channel);

} // namespace sondrik
