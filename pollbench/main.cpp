// Pollbench: exercises the polling style of the Sondrik library on channel 0.
//   pollbench [--device NAME]   NAME: the device of channel 0 (a serial device or
//                               pseudo-terminal, tcp://HOST:PORT, rfc2217://HOST:PORT),
//                               shown in the device field
#include "form_kit.h"
#include "unit1.h"

int main(int argc, char **argv)
{
    return formkit::RunProgram(argc, argv, "pollbench", [](const formkit::ProgramOptions &options) {
        return std::make_unique<TForm1>(nullptr, options.device);
    });
}
