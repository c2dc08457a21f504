// The About dialog and the version.
#include "channel/export_guard.h"
#include "about/about_box.h"

using namespace sondrik;

RK512_API(void) RK512_AboutBox(void)
{
    try {
        ShowAboutBox();
    } catch (...) {
    }
}

RK512_API(int) RK512_GetVersion(void)
{
    return SONDRIK_VERSION_NUMBER;
}
