#include "platform/done_event.h"

#include <windows.h>

#include <new>

namespace sondrik {

struct DoneEvent::State {
    HANDLE event = nullptr; // manual reset: once set it stays set
};

DoneEvent::DoneEvent() : state_(std::make_unique<State>())
{
    state_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state_->event)
        throw std::bad_alloc();
}

DoneEvent::~DoneEvent()
{
    CloseHandle(state_->event);
}

void DoneEvent::Set()
{
    SetEvent(state_->event);
}

bool DoneEvent::WaitFor(uint32_t ms)
{
    return WaitForSingleObject(state_->event, ms) == WAIT_OBJECT_0;
}

} // namespace sondrik
