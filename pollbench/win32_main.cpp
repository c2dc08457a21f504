// Pollbench on Windows: the same form and handlers, drawn with user32.
//   pollbench [--device NAME]   NAME: the device of channel 0 (e.g. \\.\COM3, tcp://HOST:PORT,
//                               rfc2217://HOST:PORT), shown in the device field
#include "pollbench_form.h"
#include "win32_form.h"

int main(int argc, char **argv)
{
    return formkit::RunWin32Program(argc, argv, "pollbench", [](const formkit::ProgramOptions &options) {
        return std::make_unique<TPollbenchForm>(options.device);
    });
}
