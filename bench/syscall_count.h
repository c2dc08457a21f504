#pragma once
// Counts the system calls that this program's own code (the library linked statically, and
// the reference requester) makes on the line: the link is built with --wrap for each of
// them, so every call passes through a counter on its way to the C library. Optionally it
// records what is written, to compare two byte streams.
#include <cstdint>
#include <string>

namespace syscalls {

uint64_t Count();
// Records from now on everything written (false: stops recording).
void RecordWrites(bool on);
std::string Recorded();

} // namespace syscalls
