// RK512_AboutBox: one dialog at a time per process, shown by the backend of the OS.
#include "about/about_box.h"

#include <atomic>

namespace sondrik {
namespace about {
namespace {

std::atomic<bool> g_open{false};

} // namespace

bool RunExclusive(const std::function<void()> &show)
{
    bool expected = false;
    if (!g_open.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return false;
    struct Release {
        ~Release() { g_open.store(false, std::memory_order_release); }
    } release;
    show();
    return true;
}

} // namespace about

void ShowAboutBox()
{
    about::RunExclusive(about::ShowPlatformAboutBox);
}

} // namespace sondrik
