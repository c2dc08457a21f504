#pragma once
// The Win32 backend of the form kit: a program window drawn with user32 and gdi32 from its
// form description. Each row of the control table becomes a child window (STATIC for
// labels and panels, EDIT, BUTTON) at its place, with the control id 100 + its row, so that
// a test program can find a control by its name through the same table. Button presses and
// the form's timer go to the form's handlers; result messages are MessageBoxA boxes titled
// "Debug..." without an owner, so the main window stays usable while one is open.
#include "form_view.h"
#include "program_options.h"

#include <functional>
#include <memory>

namespace formkit {

// The control id of row `index` of a form's control table.
inline constexpr int ControlId(int index)
{
    return 100 + index;
}

// The control id of the control named `name` in `form`, or -1.
int ControlIdOf(const FormDescription &form, std::string_view name);

// The window class of both programs' main windows.
inline constexpr const char *FormWindowClass = "SondrikBenchForm";

// Runs a program: takes "--device NAME" off the command line and points channel 0 at that
// device, creates the main window (from the command line's options) centred on the screen,
// and runs the message loop until the window closes. An exception that escapes is shown in
// a message box. Returns the exit code: 0, or 2 for a bad command line.
int RunWin32Program(int argc, char **argv, const char *programName,
                    const std::function<std::unique_ptr<FormLogic>(const ProgramOptions &)> &createForm);

} // namespace formkit
