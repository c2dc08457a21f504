#pragma once
// TThreadManager: the polling thread of a channel. Runs its cycle callback back to back
// until asked to end; between cycles it pauses PauseTime ms, or longer while idle until
// woken (a client request or a stop wakes it at once).
#include "items/wake_signal.h"
#include "platform/done_event.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sondrik {

class TThreadManager {
public:
    // Returns true when the cycle did work (a telegram went out); idle cycles let the
    // thread wait for a wake-up instead of spinning.
    using CycleFn = bool (*)(void *context);

    TThreadManager(CycleFn onCycle, void *context, WakeSignal &wake);
    ~TThreadManager(); // asks the thread to end and waits for it
    TThreadManager(const TThreadManager &) = delete;
    TThreadManager &operator=(const TThreadManager &) = delete;

    // False when the system could not create the thread. Returns once the thread runs its
    // loop, so that an unload from then on can end it: a thread that is not yet running
    // may need the loader lock to start (Windows) and cannot be ended under it. When the
    // thread has not come to run within kStartWaitMs (the caller holds that lock, or the
    // system stalls), the library is pinned instead, so the thread never runs unmapped code.
    bool Start(bool raisePriority);
    static constexpr uint32_t kStartWaitMs = 5000;
    // Tests: the next Start fails as when the system has no thread left.
    static std::atomic<bool> FailNextStart;
    void Terminate();
    // Asks the thread to end and waits up to `ms` for the end of its loop without joining
    // it (no join is allowed while the system unloads the library). The thread ends itself
    // at the end of its loop, so it runs no more code of the library; this object may then
    // go. False when the loop did not end in time (or the thread never
    // came to run, so it cannot before the unload is over): the thread may still use this
    // object and what its cycle works on.
    bool EndDetached(uint32_t ms);
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

    bool Repeat = true;
    bool Pause = true;
    uint32_t PauseTime = 1;
    uint32_t IdleWaitLimit = 100; // longest idle wait, ms

private:
    void Execute(bool raisePriority);
    bool RunCycle();

    CycleFn onCycle_;
    void *context_;
    WakeSignal &wake_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> abandoned_{false}; // ended by EndDetached: end the thread itself
    std::mutex startLock_;
    std::condition_variable startCv_;
    bool running_ = false; // the thread has entered its loop (under startLock_)
    DoneEvent done_; // set by the thread as the last thing it does with this object
    std::thread thread_;
};

} // namespace sondrik
