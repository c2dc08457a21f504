#include "platform/done_event.h"

#include <windows.h>

#include <new>

namespace sondrik {

struct DoneEvent::State {
    HANDLE event = nullptr;   // manual reset: once set it stays set
    HANDLE never = nullptr;   // never signalled: what an ending thread waits on
    HANDLE exiting = nullptr; // the thread that ends itself (SetAndExit)
};

DoneEvent::DoneEvent() : state_(std::make_unique<State>())
{
    state_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state_->never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state_->event || !state_->never) {
        if (state_->event)
            CloseHandle(state_->event);
        if (state_->never)
            CloseHandle(state_->never);
        throw std::bad_alloc();
    }
}

DoneEvent::~DoneEvent()
{
    // A thread that ends itself may still be inside its wait on both events: they stay.
    if (state_->exiting) {
        CloseHandle(state_->exiting);
        return;
    }
    CloseHandle(state_->event);
    CloseHandle(state_->never);
}

void DoneEvent::Set()
{
    SetEvent(state_->event);
}

void DoneEvent::SetAndExit()
{
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_SET_CONTEXT,
                         FALSE, 0))
        self = nullptr;
    state_->exiting = self;
    const HANDLE event = state_->event;
    const HANDLE never = state_->never;
    // Signals and waits in one call: from here on the thread runs no code of the library.
    // The wait is alertable: WaitExited ends the thread from inside it.
    for (;;)
        (void)SignalObjectAndWait(event, never, INFINITE, TRUE);
}

bool DoneEvent::WaitFor(uint32_t ms)
{
    return WaitForSingleObject(state_->event, ms) == WAIT_OBJECT_0;
}

bool DoneEvent::WaitExited(uint32_t)
{
    // ExitThread runs as an APC inside the thread's wait, in the system's code: the thread
    // never returns into the library, and holds no lock of the runtime (unlike one killed
    // by TerminateThread). Under the loader lock its exit completes once the unload is
    // over. The routine is looked up in kernel32 itself; an import stub would be ours.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC exitThread = kernel ? GetProcAddress(kernel, "ExitThread") : nullptr;
    return state_->exiting && exitThread &&
           QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void *>(exitThread)), state_->exiting, 0) != 0;
}

} // namespace sondrik
