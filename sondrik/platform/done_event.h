#pragma once
// A one-shot signal that a thread sets as the very last thing it does, so that another
// thread can wait for its end without joining it (a join is not allowed while the system
// unloads the library).
#include <cstdint>
#include <memory>

namespace sondrik {

class DoneEvent {
public:
    DoneEvent();
    ~DoneEvent();
    DoneEvent(const DoneEvent &) = delete;
    DoneEvent &operator=(const DoneEvent &) = delete;

    void Set();
    // Waits up to `ms` for Set; true when it has been set.
    bool WaitFor(uint32_t ms);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace sondrik
