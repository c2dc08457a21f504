// The About dialog.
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
