// The library's entry point on Windows. The channel table is built by the static
// constructors, which the runtime runs at process attach just before this function. At
// detach the table goes here, before the static destructors, because those would join
// polling threads under the loader lock (a thread cannot end while that lock is held).
#include "channel/channel_table.h"
#include "platform/module_pin.h"
#include "port/comm_port.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        try {
            // reserved != null: the process is exiting; its other threads have been ended
            // wherever they were, so nothing of theirs may be waited for or freed.
            sondrik::TCommPort::AbandonPendingIo();
            // A polling thread that could not be ended would go on in unmapped code: the
            // library stays in place for it instead, as a module pinned by this detach.
            if (!sondrik::ReleaseChannelTable(reserved != nullptr))
                (void)sondrik::PinLibrary();
        } catch (...) {
        }
    }
    return TRUE;
}
