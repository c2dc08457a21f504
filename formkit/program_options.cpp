/*
 * Splits the command line into the device for channel 0 and the arguments left for the toolkit,
 * then hands the device to the library. A bad command line or a refused device ends in status 2.
 */
#include "program_options.h"

#include <sondrik.h>

#include <cstdio>
#include <cstring>

namespace formkit {

ProgramOptions ParseProgramOptions(int argc, char **argv)
{
    ProgramOptions o;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (!a)
            break;
        if (i > 0 && std::strcmp(a, "--device") == 0) {
            if (i + 1 >= argc || !argv[i + 1]) {
                o.ok = false;
                break;
            }
            o.hasDevice = true;
            // The increment consumes the path, so it does not land in qtArgs as well.
            o.device = argv[++i];
        } else if (i > 0 && std::strncmp(a, "--device=", 9) == 0) {
            // Nothing after the equals sign still sets hasDevice, with an empty path.
            o.hasDevice = true;
            o.device = a + 9;
        } else {
            o.qtArgs.push_back(argv[i]);
        }
    }
    return o;
}

int ApplyProgramOptions(int argc, char **argv, const char *programName, ProgramOptions &options)
{
    options = ParseProgramOptions(argc, argv);
    if (!options.ok) {
        std::fprintf(stderr, "usage: %s [--device PATH]\n", programName);
        return 2;
    }
    if (options.hasDevice && !RK512_SetCommDevice(0, options.device.c_str())) {
        std::fprintf(stderr, "%s: cannot use device %s\n", programName, options.device.c_str());
        return 2;
    }
    return 0;
}

} // namespace formkit
