#pragma once
// A blocking call that a waiting thread must be able to leave: the system's name
// resolution, which waits for the resolver's own time-out and cannot be cancelled. The call
// runs on a thread of its own; the caller waits for it, for its time limit or for Raise()
// from another thread (a close or a stop of the port), whichever comes first. A call that is
// left finishes on its own and its result is dropped: the work keeps everything it touches in
// state it shares with nobody but the caller's copy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace sondrik {

class LeaveSignal {
public:
    enum class Outcome { Done, Left, Timeout, NoThread };

    // Ends a Run in progress at once, and makes the next ones return Left, until Clear().
    void Raise();
    void Clear();
    bool Raised() const;

    // Runs `work` on a thread of its own and waits up to `timeoutMs` for it to finish.
    Outcome Run(std::function<void()> work, uint32_t timeoutMs);

private:
    struct Task {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool leave = false;
    };
    mutable std::mutex lock_;
    bool raised_ = false;
    std::shared_ptr<Task> current_;
};

} // namespace sondrik
