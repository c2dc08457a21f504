// The About box on Windows, for now as a message box with the dialog's texts; the full
// dialog with its icon and link labels is drawn from the same template later.
#include "about/about_box.h"
#include "about/about_dialog.h"

#include <windows.h>

#include <string>

namespace sondrik::about {

void ShowPlatformAboutBox()
{
    const std::string text = std::string(kTitle) + "\n" + kVersion + "\n\n" + kMakerLine1 + "\n" + kMakerLine2 +
                             "\n\n" + kMailAddress + "\n" + kWebAddress;
    (void)MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK | MB_ICONINFORMATION | MB_TASKMODAL | MB_SETFOREGROUND);
}

} // namespace sondrik::about
