#pragma once
#include <functional>

namespace sondrik {

// Shows the About dialog and returns when it has been closed; returns at once when one
// is already open or no display is available.
void ShowAboutBox();

namespace about {

// Runs show() while holding the library-wide "About dialog open" flag. Answers false,
// without running it, when the flag is already held (by any thread). The flag is released
// when show() returns or throws.
bool RunExclusive(const std::function<void()> &show);

// The backend of this operating system: shows the dialog modally on the calling thread,
// or returns at once when there is no display to show it on.
void ShowPlatformAboutBox();

} // namespace about
} // namespace sondrik
