#pragma once
// `rk512 serve`: serves data blocks to the PLC's own SEND and FETCH jobs and prints every
// job with its values.
#include <atomic>
#include <string>
#include <vector>

namespace rk512cli {

// One served block from `DB20:64[:r|w|rw]` (access rw when left out); false when malformed.
struct ServedBlockArg {
    short db = 0;
    short words = 0;
    short access = 3;
};
bool ParseServedBlock(const std::string &text, ServedBlockArg &out);

// Defines the blocks on the open channel and prints jobs until `stop`; the exit code.
int ServeBlocks(short channel, const std::vector<std::string> &blocks, bool json, const std::atomic<bool> &stop);

} // namespace rk512cli
