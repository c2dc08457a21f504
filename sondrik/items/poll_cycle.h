#pragma once

namespace sondrik {

class TV5EV512;

// One polling cycle of a channel; returns true when a telegram went out.
bool PollCycle(TV5EV512 &channel);
// Adapter for the thread's callback.
bool PollCycleEntry(void *channel);
// True on the channel's own polling thread (in the client's functions it calls): what
// waits for that thread to end cannot run there.
bool OnPollingThread(const TV5EV512 &channel);

} // namespace sondrik
