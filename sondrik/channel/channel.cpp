#include "channel/channel.h"

#include "channel/channel_table.h"

#include "platform/ticks.h"
#include "items/poll_cycle.h"
#include "protocol/error_codes.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace sondrik {

std::atomic<bool> LibraryEnding{false};
std::atomic<int32_t> CallsEntering{0};

namespace {

// Sleeps a millisecond at a time until `done` holds or the limit has passed.
template <typename F>
void AwaitBounded(F &&done, uint32_t limitMs)
{
    const uint32_t t0 = TickCount();
    while (!done() && ElapsedMs(t0, TickCount()) < limitMs)
        SleepMs(1);
}

constexpr uint32_t kLeaveLimitMs = 10000;

// One of the library's channels (as opposed to a channel a program of its own made).
bool InChannelTable(const TV5EV512 *ch)
{
    const TV5EV512 *first = FindChannel(0);
    const TV5EV512 *last = FindChannel(kChannelCount - 1);
    return first && std::less_equal<>()(first, ch) && std::less_equal<>()(ch, last);
}

} // namespace

TV5EV512::TV5EV512() = default;

int32_t TV5EV512::CountJob(int32_t result, std::chrono::steady_clock::time_point started)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const uint64_t took = static_cast<uint64_t>(std::max<int64_t>(us.count(), 0));
    size_t bucket = 0;
    while (bucket < kJobDurationBoundsMs.size() && took > uint64_t{kJobDurationBoundsMs[bucket]} * 1000)
        ++bucket;
    ++JobDurationCounts[bucket];
    JobMicroseconds += took;
    ++JobCount;
    if (result != 0)
        ++JobsFailed;
    return result;
}

TV5EV512::~TV5EV512()
{
    // Calls from now on fail and waits end; stop polling and close the port, which breaks
    // off a running exchange; let the calls still inside leave (a process may exit while
    // client threads wait); then free the items.
    if (InChannelTable(this))
        LibraryEnding = true; // the table goes: no call may reach any channel any more
    Ending = true;
    NotifyItemsChanged(); // waits under way end now
    AwaitBounded([] { return CallsEntering.load() == 0; }, kLeaveLimitMs);
    Served.Shutdown();
    CloseComm();
    AwaitBounded([this] { return CallsInside.load() == 0; }, kLeaveLimitMs);
    ClearItems();
}

bool TV5EV512::SetComm(int32_t port, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                       int32_t flowControl)
{
    return WhileIdle([&] {
        // The channel keeps the values even when the port then refuses one of them.
        CommPort = port;
        BaudRate = baud;
        Parity = parity;
        DataBits = dataBits;
        StopBits = stopBits;
        FlowControl = flowControl;
        return Port.SetComm(static_cast<uint32_t>(port), baud, parity, dataBits, stopBits, flowControl);
    });
}

bool TV5EV512::OpenComm()
{
    const uint32_t t0 = TickCount();
    bool opened = false;
    bool failed = false; // an open was tried and failed (not refused as open or polling)
    {
        std::lock_guard<std::mutex> control(pollControl);
        if (!IsPolling()) {
            PortHold g(*this);
            const bool wasOpen = LineOpen();
            opened = OpenLine();
            failed = !opened && !wasOpen;
            if (opened) {
                ClosedByClient = false;
                // The index belongs to one session of the port: a table rebuilt while
                // it was closed must never be polled through stale positions.
                PollIndex.clear();
                PollCount = 0;
                PollPage = kNoPollIndex;
            }
        }
    }
    if (opened) {
        StartServing();
        OnLine = false;
        ErrorCount = 0;
        ErrorCode = 0;
        LastErrorCode = 0;
        WaitEvent = true;
    } else if (failed) {
        OnLine = false;
        ErrorCode = kOpenFailed;
        LastErrorCode = kOpenFailed;
    }
    ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    return opened;
}

bool TV5EV512::CloseComm()
{
    // Polling stops and the port closes in one step: no StartPolling in between, and the
    // exchange running on a client thread is broken off instead of finishing its attempts.
    // The interrupt comes first: an open that waits on the network (a connection, a name, a
    // server's answer) holds the control lock and ends its wait on it.
    if (OnPollingThread(*this))
        return false; // from the client's function on the polling thread: it would wait for itself
    BeginInterrupt(Closing);
    std::lock_guard<std::mutex> control(pollControl);
    StopPollingLocked();
    StopServing();
    bool closed;
    {
        PortHold g(*this);
        // A link reset broken off by the close left the port closed: it was the client's
        // open port all the same.
        const bool wasOpen = !ClosedByClient.exchange(true);
        const bool portClosed = Port.Close();
        const bool cpClosed = Cp.Close();
        closed = portClosed || cpClosed || wasOpen;
    }
    EndInterrupt(Closing);
    if (!closed)
        return false;
    OnLine = false;
    ErrorCount = 0;
    ErrorCode = 0;
    LastErrorCode = 0;
    ElapsedTime = 0;
    return true;
}

bool TV5EV512::SetParam(int32_t timeOut, int32_t timeScan, int32_t timeReset, int32_t attemptsCom,
                        bool blockCheck, bool peripheryIO)
{
    return WhileIdle(
        [&] { return SetProtocol(timeOut, timeScan, timeReset, attemptsCom, blockCheck, peripheryIO); });
}

bool TV5EV512::SetProtocol(int32_t timeOut, int32_t timeScan, int32_t timeReset, int32_t attemptsCom,
                           bool blockCheck, bool peripheryIO)
{
    TimeOut = timeOut;
    TimeScan = timeScan;
    TimeReset = timeReset;
    AttemptsCom = attemptsCom;
    BlockCheck = blockCheck;
    PeripheryIO = peripheryIO;
    return Port.SetBuffers(kEvRxChar, static_cast<uint32_t>(std::max(timeOut, 0)), 2048, 1024);
}

bool TV5EV512::SetTelegramDataLimit(int32_t maxBytes)
{
    // 0, or an even count: word data never splits inside a word.
    if (maxBytes != 0 && (maxBytes < 2 || maxBytes > 1024 || maxBytes % 2 != 0))
        return false;
    return WhileIdle([&] {
        TelegramDataLimit = maxBytes;
        return true;
    });
}

void TV5EV512::PauseUnlessInterrupted(uint32_t ms)
{
    if (Port.PassVirtually(ms))
        return; // a memory line's clock: the pause has passed
    std::unique_lock<std::mutex> g(interruptLock_);
    interruptWake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return Interrupted(); });
}

void TV5EV512::BeginInterrupt(std::atomic<bool> &flag)
{
    {
        std::lock_guard<std::mutex> g(interruptLock_);
        flag = true;
    }
    interruptWake_.notify_all();
    Port.Interrupt(); // ends a wait for the line at once
    Cp.Interrupt();
}

bool TV5EV512::BeginReaction()
{
    std::lock_guard<std::mutex> g(interruptLock_);
    if (Interrupted())
        return false;
    reactionOwed_ = true;
    return true;
}

void TV5EV512::EndReaction()
{
    {
        std::lock_guard<std::mutex> g(interruptLock_);
        reactionOwed_ = false;
    }
    interruptWake_.notify_all();
}

void TV5EV512::BeginStop()
{
    // The reaction's exchange: per attempt the partner's DLE to our STX and to the telegram,
    // each within the time-out, and the telegram's own time on the line.
    constexpr uint32_t kTelegramSlackMs = 2000;
    const uint32_t most = static_cast<uint32_t>(std::max<int32_t>(AttemptsCom, 1)) *
                          (2 * static_cast<uint32_t>(std::max<int32_t>(TimeOut, 0)) + kTelegramSlackMs);
    {
        std::unique_lock<std::mutex> g(interruptLock_);
        interruptWake_.wait_for(g, std::chrono::milliseconds(most), [this] { return !reactionOwed_ || Closing.load(); });
        StopFlag = true;
    }
    interruptWake_.notify_all();
    Port.Interrupt();
    Cp.Interrupt();
}

void TV5EV512::EndInterrupt(std::atomic<bool> &flag)
{
    {
        std::lock_guard<std::mutex> g(interruptLock_);
        flag = false;
        if (!Interrupted()) {
            Port.ClearInterrupt();
            Cp.ClearInterrupt();
        }
    }
    interruptWake_.notify_all();
}

void TV5EV512::ClearPortWake()
{
    std::lock_guard<std::mutex> g(interruptLock_);
    if (!Interrupted())
        Port.ClearInterrupt();
}

bool TV5EV512::CpDevice() const
{
    return fetchwrite::IsCpDevice(Port.Device());
}

bool TV5EV512::OpenLine()
{
    const std::string device = Port.Device();
    UsesCp = fetchwrite::IsCpDevice(device);
    if (!UsesCp)
        return Port.Open();
    return Cp.Open(device, TCommPort::NetConnectTimeoutMs);
}

std::string TV5EV512::OpenFailureText() const
{
    return UsesCp ? Cp.FailureText() : Port.OpenFailureText();
}

void TV5EV512::NotifyWaits()
{
    { std::lock_guard<std::mutex> g(interruptLock_); }
    interruptWake_.notify_all();
}

void TV5EV512::PauseListener(uint32_t ms)
{
    if (Port.PassVirtually(ms))
        return; // a memory line's clock: the pause has passed
    std::unique_lock<std::mutex> g(interruptLock_);
    interruptWake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return Turns.Stopping() || Interrupted(); });
}

void TV5EV512::AwaitUninterrupted(uint32_t ms)
{
    std::unique_lock<std::mutex> g(interruptLock_);
    interruptWake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return Turns.Stopping() || !Interrupted(); });
}

} // namespace sondrik
