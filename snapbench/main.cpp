// Snapbench: opens and closes channel 0 of the Sondrik library and shows its status.
//   snapbench [--device PATH]   PATH: the serial device (or pseudo-terminal) of channel 0
#include "form_kit.h"
#include "unit2.h"

int main(int argc, char **argv)
{
    return formkit::RunProgram(argc, argv, "snapbench", [](const formkit::ProgramOptions &) {
        return std::make_unique<TForm2>();
    });
}
