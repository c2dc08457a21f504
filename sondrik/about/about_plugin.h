#pragma once
// The contract between the library and its display plugin: a shared object beside the
// library that draws the About dialog with the platform's window system. The library loads
// it on first use, so that the library itself links no GUI library.

extern "C" {

// Shows the dialog and returns when it has been closed. Answers kAboutShown, or
// kAboutNoDisplay when the display could not be opened. Never throws.
typedef int (*SondrikAboutRunFn)(void);

} // extern "C"

namespace sondrik::about {

inline constexpr const char *kPluginFile = "libsondrik_about_x11.so";
inline constexpr const char *kPluginEntry = "SondrikAboutRun";

inline constexpr int kAboutShown = 0;
inline constexpr int kAboutNoDisplay = 1;

} // namespace sondrik::about
