#pragma once
// A one-shot signal that a thread sets as the very last thing it does, so that another
// thread can wait for its end without joining it (a join is not allowed while the system
// unloads the library).
//
// A thread that must not run any more code of the library once it is done (the library is
// about to be unmapped) ends itself instead: SetAndExit signals and never returns, and the
// waiter then waits with WaitExited until the thread is gone. The thread ends without the
// system's thread-exit notifications, which would wait for the unload to finish. Where the
// platform unloads nothing under a lock (POSIX), SetAndExit is the same as Set and returns.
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
    void SetAndExit();
    // Waits up to `ms` for Set or SetAndExit; true when it has been set.
    bool WaitFor(uint32_t ms);
    // After WaitFor saw SetAndExit: waits up to `ms` until the thread has ended, so that it
    // runs no more code of the library. True once it has.
    bool WaitExited(uint32_t ms);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace sondrik
