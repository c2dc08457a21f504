#pragma once
#include "channel/channel.h"

namespace sondrik {

constexpr int kChannelCount = 256;

// The channel for a number, or null when the number is outside 0..255.
TV5EV512 *FindChannel(int channel);

// Tears the channel table down ahead of the library's static destructors, for an unload
// that runs under the system's loader lock (Windows), where no thread may be joined:
// polling threads are asked to end and waited for through their done signals, then the
// ports are closed and the items freed. When the process is exiting the other threads are
// already gone and nothing is torn down. Every export fails afterwards. False when a
// polling thread could not be ended: it and its channel are kept, and the caller has to keep
// the library's code in place for it.
bool ReleaseChannelTable(bool processExiting);

} // namespace sondrik
