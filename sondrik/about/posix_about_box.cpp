// The About box on POSIX systems: the dialog is drawn by a display plugin that lives beside
// the shared library and is loaded on first use, so that the library links no GUI library
// and runs on machines without one.
#include "about/about_box.h"
#include "about/about_plugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace sondrik::about {
namespace {

// Any object of the library will do: dladdr names the file that holds it.
const char kAnchor = 0;

std::string PluginPath()
{
    Dl_info info{};
    if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr)
        return kPluginFile;
    const std::string library = info.dli_fname;
    const auto slash = library.rfind('/');
    if (slash == std::string::npos)
        return kPluginFile;
    return library.substr(0, slash + 1) + kPluginFile;
}

// Loaded once per process and never unloaded: the window system's libraries do not take
// well to being unloaded. A missing plugin is remembered as well.
SondrikAboutRunFn Plugin()
{
    static const SondrikAboutRunFn run = []() -> SondrikAboutRunFn {
        void *handle = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return nullptr;
        return reinterpret_cast<SondrikAboutRunFn>(dlsym(handle, kPluginEntry));
    }();
    return run;
}

} // namespace

void ShowPlatformAboutBox()
{
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return;
    if (SondrikAboutRunFn run = Plugin())
        run();
}

} // namespace sondrik::about
