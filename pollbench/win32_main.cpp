// Pollbench on Windows: the same form and handlers, drawn with user32.
//   pollbench [--device PATH]   PATH: the serial device of channel 0 (e.g. \\.\COM3)
#include "pollbench_form.h"
#include "win32_form.h"

int main(int argc, char **argv)
{
    return formkit::RunWin32Program(argc, argv, "pollbench", [] { return std::make_unique<TPollbenchForm>(); });
}
