#pragma once

namespace sondrik {

// Shows the About dialog and returns when it has been closed; returns at once when one
// is already open or no display is available.
void ShowAboutBox();

} // namespace sondrik
