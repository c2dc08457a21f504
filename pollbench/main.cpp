// Pollbench: exercises the polling style of the Sondrik library on channel 0.
//   pollbench [--device PATH]   PATH: the serial device (or pseudo-terminal) of channel 0
#include "form_kit.h"
#include "unit1.h"

int main(int argc, char **argv)
{
    return formkit::RunProgram(argc, argv, "pollbench", [] { return std::make_unique<TForm1>(); });
}
