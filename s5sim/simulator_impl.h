#pragma once
// The simulator's state and the members that serve the line. Each concern has a file of
// its own: simulator.cpp (the line's set-up and the public calls), link.cpp (3964R: bytes,
// telegrams, telegrams of its own and collisions), serving.cpp (the requester's jobs),
// faults.cpp (the fault queue), own_jobs.cpp (the jobs it starts itself) and memory.cpp.
#include "s5sim/line_io.h"
#include "s5sim/link.h"
#include "s5sim/memory.h"
#include "s5sim/simulator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace s5sim {

struct CpServer; // ethernet_cp.cpp

struct Simulator::Impl {
    using Clock = std::chrono::steady_clock;

    Options opt;

    // Guarded by mu.
    mutable std::mutex mu;
    mutable std::condition_variable jobsChanged;
    detail::Memory mem;
    std::deque<Fault> faults;
    bool nextJobWithoutFault = false;
    std::vector<LoggedJob> log;
    std::vector<OwnJob> ownLog;
    std::vector<uint8_t> raw;
    size_t naks = 0;
    size_t collisions = 0;
    std::function<void(const LoggedJob &)> callback;
    std::function<void(const OwnJob &)> ownCallback;

    uint64_t requests = 0; // STX of the requester seen (serving thread only)
    // A transfer split into pieces by maxData, between its pieces (serving thread only).
    struct Pending {
        bool active = false;
        bool fetch = false;
        uint8_t area = 0;
        std::vector<uint8_t> header; // SEND: the first telegram's 10 header bytes
        std::vector<uint8_t> data;   // FETCH: everything to deliver; SEND: received so far
        size_t delivered = 0;        // FETCH: bytes already sent
        size_t total = 0;            // SEND: bytes the header announced
    } pending;
    // Jobs of its own and when each is due next (serving thread only).
    struct Scheduled {
        char command = 0;
        PeriodicJob job;
        Clock::time_point due;
    };
    std::vector<Scheduled> schedule;

    // The line and its thread.
    int fd = -1;
    int keepSlave = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // The Ethernet CP face, while it runs (its own threads; memory under mu).
    std::shared_ptr<CpServer> cp;
    std::deque<CpFault> cpFaults;         // under mu
    std::vector<CpLoggedJob> cpLog;       // under mu

    // Serving thread only.
    std::unique_ptr<detail::Line> line;
    bool lastWasDle = false; // for counting DLE NAK outside telegrams

    explicit Impl(Options o);
    ~Impl();
    void wake();
    void start(int lineFd);
    void stop();

    // link.cpp: the line, byte by byte and telegram by telegram (serving thread).
    int rx(int timeoutMs, bool returnOnWake = false); // a byte outside a telegram
    void send(const std::vector<uint8_t> &bytes);
    detail::Received receiveTelegram();
    bool awaitDleToOwnStx(int timeoutMs);
    bool sendOwnTelegram(const std::vector<uint8_t> &bytes);
    bool takeSendFirst();
    void collide(const std::vector<uint8_t> &bytes);

    // faults.cpp
    bool takeFault(Fault &f);
    bool takeOwnJobFault(Fault &f); // a LostDle at the head of the queue

    // serving.cpp: the requester's jobs.
    void serve();
    void job();
    detail::Outcome execute(const std::vector<uint8_t> &d, bool apply);
    detail::Outcome serveRequest(const std::vector<uint8_t> &d, bool apply);
    detail::Outcome serveContinuation(const std::vector<uint8_t> &d, bool apply);
    void record(LoggedJob job);
    void markReactionAcknowledged();

    // own_jobs.cpp: the jobs it starts itself.
    void scheduleOwnJobs();
    int msUntilOwnJob() const; // -1: none scheduled
    bool runDueOwnJob();
    bool collideWithOwnJob(); // the next job of its own against the requester's STX
    // stxSent: our STX is already on the line (a collision).
    OwnJob runOwnJob(char command, const PeriodicJob &job, bool stxSent = false);
    void recordOwn(const OwnJob &job);
    void retryIfFlagged(Scheduled &s, const OwnJob &r);
};

} // namespace s5sim
