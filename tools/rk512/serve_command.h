#pragma once
// `rk512 serve`: serves data blocks to the PLC's own SEND and FETCH jobs and prints every
// job with its values.
#include <atomic>
#include <string>
#include <vector>

namespace rk512cli {

// One served block from `DB20:64[:r|w|rw][=v0,v1,...]` or `...=@FILE` (access rw when left
// out; the values, -32768..65535, fill its first words, the rest is 0). A file holds the
// values separated by commas, white space or new lines; `#` starts a comment to the end of
// its line. False when malformed; `error`, when given, says why a file could not be used.
struct ServedBlockArg {
    short db = 0;
    short words = 0;
    short access = 3;
    std::vector<int> values;
};
bool ParseServedBlock(const std::string &text, ServedBlockArg &out, std::string *error = nullptr);

// Defines the blocks on the open channel and prints jobs until `stop`; the exit code. A
// SEND's coordination flag is cleared once the job is printed, so that the PLC's next SEND
// is taken.
int ServeBlocks(short channel, const std::vector<std::string> &blocks, bool json, const std::atomic<bool> &stop);

} // namespace rk512cli
