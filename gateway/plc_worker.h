#pragma once
// One PLC: its channel of the library (items, polling) and a thread that asks for a read of
// every item each cycle, publishes what changed, hands writes from MQTT to the item table
// and publishes their outcome.
#include "config.h"
#include "line_tracer.h"
#include "payload.h"
#include "plc_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gateway {

class MqttLink;
class PlcEvents;

class PlcWorker {
public:
    PlcWorker(short channel, const PlcConfig &, const std::string &base, MqttLink &);
    ~PlcWorker();
    PlcWorker(const PlcWorker &) = delete;
    PlcWorker &operator=(const PlcWorker &) = delete;

    bool setup(); // channel settings and item table; false when the library refuses them
    // Another publisher told of the PLC's state and items (before start()); nullptr: none.
    void setEvents(PlcEvents *events) { events_ = events; }
    void start();
    // Ends the thread, answers every write still pending (not written: `why`), stops polling,
    // closes the port and publishes the PLC off line and its items bad.
    void stop(const std::string &why = "the gateway is stopping");
    short channel() const { return channel_; }

    const PlcConfig &config() const { return config_; }
    // Index of an item, -1 when there is none of that name.
    int itemIndex(const std::string &name) const;
    // A write request for a writable item (from the MQTT thread): queued, or answered at once
    // when the PLC is known off line, the item's queue is full, the gateway stops or the
    // request is stale (sent while the gateway was not connected).
    void requestWrite(int item, const SetRequest &, bool stale = false);
    // <item>/get: the item is read at once and its state published again, changed or not.
    void requestRead(int item);
    // Publishes the outcome of a request that never reached the item table.
    void publishResult(int item, const std::string &id, bool ok, int error, const std::string &text);
    // Publishes the jobs the PLC started that are not out yet (and clears their coordination
    // flags); from the worker and from the library's thread that served them.
    void publishServed();
    // Writes a served block's words for a request on `requestTopic` (from the MQTT thread)
    // and publishes its result on requestTopic/result: refused when the PLC has no such
    // served block or the words do not fit in it, else the library's answer.
    void writeServed(int db, const ServedSetRequest &, const std::string &requestTopic);

    // What the status page, the metrics and the health topic show: a copy, from any thread.
    PlcState state() const;
    // Whether the worker's loop came round within its bound (the watchdog asks): a worker
    // caught in a call that does not return stops the gateway's watchdog pings.
    bool alive(std::chrono::steady_clock::time_point now) const;
    // <plc>/trace/set: the line trace for `seconds` from now (0 ends it).
    void traceFor(std::chrono::seconds);

private:
    // A write's result, gathered under the lock and published after it.
    struct WriteOutcome {
        int item;
        std::string id;
        bool ok;
        int error;
        std::string text;
    };

    struct PendingWrite {
        SetRequest request;
        std::chrono::steady_clock::time_point deadline{}; // from its arrival
        bool inFlight = false;
        std::vector<int> valuesBefore; // the write items' last written values when this one was put in
    };
    struct Item {
        ItemConfig config;
        int words = 1;         // words (or the byte) on the PLC, each an item of the table
        short readIndex = -1;  // the first of them
        short writeIndex = -1; // writable items: items of their own for writing, in a row
        std::deque<PendingWrite> writes;
        bool published = false;
        bool good = false;
        std::vector<int> value; // the words as last published
        int error = 0;
        std::string lastGood; // time of the last good read, "" never
        // The latest request with an id that got its result, kept for a short while: the
        // same request handed over again then is answered again, not written again.
        struct Answered {
            std::string id;
            std::vector<int> value;
            bool ok = false;
            int error = 0;
            std::string text;
            std::chrono::steady_clock::time_point at{};
        };
        std::optional<Answered> answered;
    };

    void run();
    void openPort();
    void readCycle();
    void publishItems(bool attempted);
    void serviceWrites();
    // The bound of a write from its arrival: the link's own retries, a reset and a cycle.
    std::chrono::milliseconds writeBound() const;
    void answerPendingWrites(const std::string &why);
    void publishStopped(const std::string &why);
    std::string offlineReason() const; // why the PLC is off line, as the port or link tells
    void publishStats();
    std::string topic(const std::string &suffix) const;
    std::vector<int> writtenValues(const Item &) const; // what the write items hold now
    void takeBack(const Item &) const;                  // a write on its way is cancelled
    // The state copy after a cycle (worker thread), and the cycle's duration in it.
    void recordState();
    void recordCycle(double seconds);
    void publishTrace();
    void testHang(); // a test hook: see the constructor

    short channel_;
    PlcConfig config_;
    std::string base_;
    MqttLink &mqtt_;
    PlcEvents *events_ = nullptr;
    std::vector<Item> items_; // guarded by mutex_ where writes touch them

    std::mutex mutex_;
    std::mutex servedMutex_; // one publisher of served jobs at a time
    std::condition_variable wake_;
    bool stopRequested_ = false;
    bool stopped_ = false; // stop() has answered the pending writes
    bool writesWaiting_ = false;
    std::vector<int> gets_; // items asked for by <item>/get
    bool knownOffline_ = false; // the PLC's status is out as off line
    int offlineCode_ = 2;
    std::string stopReason_;
    std::thread thread_;

    // Thread-local bookkeeping.
    bool statusPublished_ = false;
    bool online_ = false;
    std::chrono::steady_clock::time_point nextOpen_{};
    std::chrono::steady_clock::time_point onlineSince_{};
    std::chrono::milliseconds onlineTotal_{0};
    long long cycles_ = 0;
    long long writesDone_ = 0;
    long long writesFailed_ = 0;
    int lastCycleMs_ = 0;
    bool openFailureLogged_ = false;

    mutable std::mutex stateMutex_;
    PlcState state_; // guarded by stateMutex_
    std::atomic<std::chrono::steady_clock::rep> heartbeat_{0};
    LineTracer tracer_;
    std::string hangFile_;
};

} // namespace gateway
