#pragma once
// TV5EV512: one channel, that is one connection to one PLC over one serial port.
// Owns the port, the item table, the polling thread while polling runs, the protocol
// settings and the status values clients read.

#include "channel/line_trace.h"
#include "channel/port_turns.h"
#include "channel/served_data.h"
#include "fetchwrite/link.h"
#include "items/item.h"
#include "items/wake_signal.h"
#include "port/byte_string.h"
#include "port/comm_port.h"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace sondrik {

class TThreadManager;

// Set when the first channel of the channel table is destroyed (the table goes with the
// library at unload or at process exit): from then on every call fails at once. Calls that are just
// entering are counted, so that the destruction can let them pass the check first.
// Both are atomics with static storage and no destructor: valid to the very end.
extern std::atomic<bool> LibraryEnding;
extern std::atomic<int32_t> CallsEntering;

// The group of items one polling step transfers.
struct RK512ValPLCRW {
    int32_t FirstDW = -1;
    int32_t LastDW = -1;
    Bytes Data;
    int32_t FirstItem = -1;
    // Table positions of the group's items, in word order (item k stands for FirstDW + k).
    std::vector<int32_t> Members;
};

class TV5EV512 {
public:
    TV5EV512();
    ~TV5EV512();
    TV5EV512(const TV5EV512 &) = delete;
    TV5EV512 &operator=(const TV5EV512 &) = delete;

    // The polling thread; null while not polling. Written only under pollControl.
    std::atomic<TThreadManager *> Thread{nullptr};
    std::mutex pollControl; // serialises start and stop of polling
    // Client requests wake an idle polling thread through this.
    WakeSignal Wake;
    // Set while a stop of the polling thread is under way; running exchanges end early.
    std::atomic<bool> StopFlag{false};
    // Set while RK512_CloseComm is under way: running exchanges end early, no new one starts.
    std::atomic<bool> Closing{false};
    // The client closed the port (or never opened it). Changed only under PortLock; a
    // transaction never starts on, and a link reset never reopens, a port so closed.
    std::atomic<bool> ClosedByClient{true};
    // Set when the channel is being destroyed (library unload, process exit): calls that
    // arrive now fail, waits in progress end at once, and the destructor lets every call
    // still inside leave before the members go.
    std::atomic<bool> Ending{false};
    std::atomic<int32_t> CallsInside{0};
    // Counts a client call into the channel for its lifetime; false (the call must give
    // its failure value) once the channel is ending.
    class CallScope {
    public:
        explicit CallScope(TV5EV512 &ch) : ch_(ch) { ch_.CallsInside.fetch_add(1); }
        ~CallScope() { ch_.CallsInside.fetch_sub(1); }
        CallScope(const CallScope &) = delete;
        CallScope &operator=(const CallScope &) = delete;
        explicit operator bool() const { return !ch_.Ending.load(); }

    private:
        TV5EV512 &ch_;
    };
    // One polling pass at a time per channel: the polling cycle and the client's
    // RK512_DirectRead / RK512_DirectWrite. Taken before ItemLock.
    std::mutex PassLock;

    std::shared_mutex ItemLock;
    // A polling step holds ItemLock shared for its whole exchange and updates its items'
    // fields while clients may read them under a shared lock too: those updates and the
    // shared-lock readers also take this short lock. Order: ItemLock, then ItemDataLock.
    std::mutex ItemDataLock;
    std::mutex PortLock;

    // Line settings as last given (copies kept for reading back and saving).
    int32_t CommPort = 1;
    uint32_t BaudRate = 9600;
    uint8_t Parity = 0;
    uint8_t DataBits = 8;
    uint8_t StopBits = 0;
    int32_t FlowControl = 0;

    // Protocol settings; changed only while the port is closed.
    bool BlockCheck = true;
    bool PeripheryIO = false;
    int32_t TimeOut = 1000;
    int32_t TimeScan = 10;
    int32_t TimeReset = 5000;
    int32_t AttemptsCom = 2;
    // Data bytes per telegram: 0 = one telegram per job; else longer FETCH and SEND jobs
    // go in pieces of at most this many bytes (continuation telegrams).
    int32_t TelegramDataLimit = 0;
    bool SetTelegramDataLimit(int32_t maxBytes);

    // Status, written by one thread and read by others without a lock.
    std::atomic<int32_t> ElapsedTime{0};
    std::atomic<int32_t> ActivePage{0};
    std::atomic<int32_t> PollPage{kNoPollIndex};
    std::atomic<bool> OnLine{false};
    std::atomic<int32_t> ErrorCode{0};
    std::atomic<int32_t> LastErrorCode{0};
    std::atomic<int32_t> ErrorCount{0};
    // Telegram attempts made on this channel since it was created (diagnosis, benchmarks).
    std::atomic<uint32_t> TelegramCount{0};
    // Polling cycles finished on this channel since it was created (RK512_PollCycles).
    std::atomic<uint32_t> CycleCount{0};
    // The link's counters (RK512_GetLinkCounters), counted by the job loop.
    std::atomic<uint32_t> JobCount{0};
    std::atomic<uint32_t> JobsFailed{0};
    std::atomic<uint32_t> NakCount{0};
    std::atomic<uint32_t> TimeoutCount{0};
    std::atomic<uint32_t> LinkResetCount{0};
    // How long the counted jobs took (RK512_GetJobDurations): jobs per bucket of
    // kJobDurationBoundsMs (the last: longer) and their time together.
    static constexpr std::array<uint32_t, 11> kJobDurationBoundsMs{5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
    std::array<std::atomic<uint32_t>, kJobDurationBoundsMs.size() + 1> JobDurationCounts{};
    std::atomic<uint64_t> JobMicroseconds{0};
    // A job ended (not broken off) with `result` (0: done), begun at `started`: counted in
    // the link's counters and its durations. Returns `result`.
    int32_t CountJob(int32_t result, std::chrono::steady_clock::time_point started);

    // The client's waits (RK512_Wait*) sleep on this until the polling thread has changed
    // items (NotifyItemsChanged after each telegram's items) or a client has changed item
    // states, the active page or the item table.
    std::mutex ItemsChangedLock;
    std::condition_variable ItemsChanged;
    uint64_t ItemsChangedCount = 0; // under ItemsChangedLock
    void NotifyItemsChanged()
    {
        {
            std::lock_guard<std::mutex> g(ItemsChangedLock);
            ++ItemsChangedCount;
        }
        ItemsChanged.notify_all();
    }

    std::vector<std::unique_ptr<RK512Item>> Items;
    // Polling index: table positions of the items polled for PollPage (polling thread only).
    std::vector<int32_t> PollIndex;
    int32_t PollCount = 0;

    TCommPort Port;
    // The second way to a PLC: an Ethernet CP speaking FETCH/WRITE, chosen at open by a
    // device name s5tcp:// or s5iso:// (fetchwrite/). Then the jobs go there and Port stays
    // closed. Opened, closed and used under PortLock, like Port.
    fetchwrite::CpLink Cp;
    // The port was last opened on a CP (kept until the next open).
    std::atomic<bool> UsesCp{false};
    // The channel's way to the PLC is open: the port, or the connections to a CP.
    bool LineOpen() const { return Port.IsOpen() || Cp.IsOpen(); }
    // The device set for the port names a CP.
    bool CpDevice() const;
    // Opens the way the device names (under PortLock); false when it did not open.
    bool OpenLine();
    // Why the last open failed, in the user's words.
    std::string OpenFailureText() const;
    // The client's line trace (RK512_SetTraceProc); the link layer reports every chunk.
    LineTrace Trace;

    // Serving the PLC's own jobs: the data blocks served, the 3964R priority (changed
    // only while the port is closed), the job under way (continuation telegrams; used
    // under PortLock only) and the listener that serves while the channel is idle.
    ServedData Served;
    std::atomic<bool> HighPriority{false};
    struct ServedJobUnderWay {
        bool active = false;
        uint8_t command = 0;
        int numDb = 0, start = 0, count = 0;
        uint8_t coordByte = 0xFF, coordBit = 0x0F, cpu = 0x0F;
        Bytes data;     // SEND: what arrived so far; FETCH: the words read at its start
        size_t at = 0;  // FETCH: bytes sent so far
    } ServeJob;
    PortTurns Turns;
    std::atomic<TThreadManager *> ServeThread{nullptr};
    std::mutex serveControl; // serialises start and stop of the listener
    WakeSignal ServeWake; // the listener's thread object wants one; nothing signals it
    // Starts the listener when the port is open and a block is served (no-op otherwise).
    void StartServing();
    // Ends the listener and waits for it.
    void StopServing();
    // The listener after its wait on the line: the wake-up of a thread that wanted the port
    // is cleared, unless a stop or close is under way (that one stays for its exchanges).
    void ClearPortWake();
    // Waits up to `ms` until no stop or close is under way, or the listener is to end.
    void AwaitUninterrupted(uint32_t ms);
    // The listener's pause before it reopens a lost port: up to `ms`, less when a stop or
    // close begins or the listener is to end.
    void PauseListener(uint32_t ms);
    // Wakes the waits of PauseUnlessInterrupted and AwaitUninterrupted to look again.
    void NotifyWaits();

    std::atomic<bool> WaitEvent{true};
    // A stop or close broke off an exchange: the next job first lets the line fall quiet.
    // Used under PortLock only.
    bool ExchangeBrokenOff = false;
    // It was broken off while our STX waited for its answer: the partner may still accept
    // it and then wait for our telegram. Used under PortLock only.
    bool SetUpBrokenOff = false;
    std::atomic<bool> ReadActivity{false};
    std::atomic<bool> WriteActivity{false};

    // Stop and close (StopFlag, Closing): ask running exchanges to end, and wake their
    // waits and pauses; then let the next ones wait again.
    void BeginInterrupt(std::atomic<bool> &flag);
    void EndInterrupt(std::atomic<bool> &flag);
    // A PLC job whose telegram we acknowledged is owed its reaction. A stop of polling lets
    // it go out first: the partner waits for it and would take our next STX as its start.
    // A close still ends it at once. BeginReaction is false once a stop or close has begun
    // (the telegram is then left unacknowledged, and the partner repeats it).
    bool BeginReaction();
    void EndReaction();
    // BeginInterrupt(StopFlag) once no reaction is owed (or a close has begun).
    void BeginStop();

private:
    bool StopPollingLocked();
    std::mutex interruptLock_;
    std::condition_variable interruptWake_;
    bool reactionOwed_ = false; // under interruptLock_

public:

    // Port and protocol parameters.
    bool SetComm(int32_t port, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                 int32_t flowControl);
    bool OpenComm();
    bool CloseComm();
    bool SetParam(int32_t timeOut, int32_t timeScan, int32_t timeReset, int32_t attemptsCom, bool blockCheck,
                  bool peripheryIO);
    // The body of SetParam, for callers already inside WhileIdle.
    bool SetProtocol(int32_t timeOut, int32_t timeScan, int32_t timeReset, int32_t attemptsCom, bool blockCheck,
                     bool peripheryIO);

    // Polling control (implemented with the polling engine).
    bool StartPolling();
    bool StopPolling();
    bool IsPolling() const { return Thread.load() != nullptr; }
    // Lets an idle polling thread run its next cycle now.
    void WakePolling();
    // True while a stop of polling or a close of the port is under way: the running
    // exchange is broken off and nothing new starts.
    bool Interrupted() const { return StopFlag.load() || Closing.load(); }
    // Sleeps `ms`, or less when a stop or close begins.
    void PauseUnlessInterrupted(uint32_t ms);
    // Runs `change` only while the port is closed, polling is stopped and no transaction
    // holds the port (a link reset closes the port for a while); false otherwise.
    template <typename Change>
    bool WhileIdle(Change &&change)
    {
        std::unique_lock<std::mutex> port(PortLock, std::try_to_lock);
        if (!port.owns_lock() || LineOpen() || IsPolling())
            return false;
        return change();
    }

    // Item table.
    bool ClearItems();
    // Polling index not built yet (any page number, -1 included, is a real page).
    static constexpr int32_t kNoPollIndex = INT32_MIN;
    int32_t ItemCount() const { return static_cast<int32_t>(Items.size()); }
};

// A hold of a channel's PortLock by a job, an open or a close: a listener waiting on the
// line gives way at once.
class PortHold {
public:
    explicit PortHold(TV5EV512 &ch) : ch_(ch)
    {
        ch_.Turns.Want(ch_.Port);
        ch_.PortLock.lock();
        ch_.Turns.Got();
    }
    ~PortHold() { ch_.PortLock.unlock(); }
    PortHold(const PortHold &) = delete;
    PortHold &operator=(const PortHold &) = delete;

private:
    TV5EV512 &ch_;
};

// A shared hold of a channel's ItemLock for the item getters. Called from the channel's
// line trace, whose thread already holds ItemLock for its exchange (exclusively in a direct
// call), they read under that hold instead of locking again.
class ItemReadLock {
public:
    explicit ItemReadLock(TV5EV512 &ch) : lock_(ch.ItemLock, std::defer_lock)
    {
        if (!ch.Trace.CalledFromTrace())
            lock_.lock();
    }

private:
    std::shared_lock<std::shared_mutex> lock_;
};

} // namespace sondrik
