#include "platform/done_event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sondrik {

struct DoneEvent::State {
    std::mutex lock;
    std::condition_variable cv;
    bool set = false;
};

DoneEvent::DoneEvent() : state_(std::make_unique<State>()) {}

DoneEvent::~DoneEvent() = default;

void DoneEvent::Set()
{
    std::lock_guard<std::mutex> g(state_->lock);
    state_->set = true;
    state_->cv.notify_all();
}

void DoneEvent::SetAndExit()
{
    Set(); // the thread returns from its function as usual
}

bool DoneEvent::WaitExited(uint32_t)
{
    return true;
}

bool DoneEvent::WaitFor(uint32_t ms)
{
    std::unique_lock<std::mutex> lk(state_->lock);
    return state_->cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return state_->set; });
}

} // namespace sondrik
