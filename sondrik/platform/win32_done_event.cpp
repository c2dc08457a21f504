#include "platform/done_event.h"

#include <windows.h>

#include <new>

namespace sondrik {

struct DoneEvent::State {
    HANDLE event = nullptr;  // manual reset: once set it stays set
    HANDLE never = nullptr;  // never signalled: what a parked thread waits on
    HANDLE parked = nullptr; // the parked thread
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
    CloseHandle(state_->event);
    // A parked thread that was not ended keeps waiting on `never`: the handle stays.
    if (!state_->parked)
        CloseHandle(state_->never);
    else
        CloseHandle(state_->parked);
}

void DoneEvent::Set()
{
    SetEvent(state_->event);
}

void DoneEvent::SetAndPark()
{
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE, FALSE,
                         0))
        self = nullptr;
    state_->parked = self;
    // Signals and waits in one call: from here on the thread runs no code of the library.
    for (;;)
        (void)SignalObjectAndWait(state_->event, state_->never, INFINITE, FALSE);
}

void DoneEvent::EndParked()
{
    // The parked thread stays blocked in its wait until the process ends: it holds no
    // lock and runs no code, while TerminateThread could leave a lock of the runtime owned
    // by a dead thread.
}

bool DoneEvent::WaitFor(uint32_t ms)
{
    return WaitForSingleObject(state_->event, ms) == WAIT_OBJECT_0;
}

} // namespace sondrik
