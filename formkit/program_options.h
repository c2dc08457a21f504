#pragma once
// The command line of both programs on every toolkit.
#include <string>
#include <vector>

namespace formkit {

// "--device PATH" (or "--device=PATH") names the device of channel 0; every other argument
// is left for the toolkit.
struct ProgramOptions {
    bool ok = true;          // false: "--device" without its path
    bool hasDevice = false;
    std::string device;
    std::vector<char *> qtArgs; // argv[0] and the arguments that are not ours
};
ProgramOptions ParseProgramOptions(int argc, char **argv);

// Takes the options off the command line and points channel 0 at the device before anything
// else touches the library. Answers 0, or 2 after printing why (bad command line, device
// refused); `options` keeps the rest.
int ApplyProgramOptions(int argc, char **argv, const char *programName, ProgramOptions &options);

} // namespace formkit
