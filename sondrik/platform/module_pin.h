#pragma once
// Keeps the library loaded until the process ends, for a thread of the library that can no
// longer be ended before an unload would unmap the code it runs. Where the platform unloads
// nothing under a lock (POSIX), there is nothing to do.

namespace sondrik {

// True when the library stays loaded from now on (or the platform needs no pin).
bool PinLibrary();

} // namespace sondrik
