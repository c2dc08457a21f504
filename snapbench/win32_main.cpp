// Snapbench on Windows: the same form and handlers, drawn with user32.
//   snapbench [--device PATH]   PATH: the serial device of channel 0 (e.g. \\.\COM3)
#include "snapbench_form.h"
#include "win32_form.h"

int main(int argc, char **argv)
{
    return formkit::RunWin32Program(argc, argv, "snapbench", [](const formkit::ProgramOptions &) {
        return std::make_unique<TSnapbenchForm>();
    });
}
