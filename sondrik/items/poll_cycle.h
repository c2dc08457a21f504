#pragma once

namespace sondrik {

class TV5EV512;

// One polling cycle of a channel; returns true when a telegram went out.
bool PollCycle(TV5EV512 &channel);
// Adapter for the thread's callback.
bool PollCycleEntry(void *channel);

} // namespace sondrik
