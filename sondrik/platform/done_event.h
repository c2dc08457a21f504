#pragma once
// A one-shot signal that a thread sets as the very last thing it does, so that another
// thread can wait for its end without joining it (a join is not allowed while the system
// unloads the library).
//
// A thread that must not run any more code of the library once it is done (the library is
// about to be unmapped) parks instead: SetAndPark signals and never returns, and the
// waiter then ends the parked thread with EndParked. Where the platform unloads nothing
// under a lock (POSIX), parking is the same as Set.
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
    void SetAndPark();
    // Waits up to `ms` for Set or SetAndPark; true when it has been set.
    bool WaitFor(uint32_t ms);
    // After WaitFor saw SetAndPark: ends the parked thread, which runs no more code.
    void EndParked();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace sondrik
