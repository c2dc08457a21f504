#pragma once
// TV5EV512: one channel, that is one connection to one PLC over one serial port.
// Owns the port, the item table, the polling thread while polling runs, the protocol
// settings and the status values clients read.

#include "channel/line_trace.h"
#include "items/item.h"
#include "items/wake_signal.h"
#include "port/byte_string.h"
#include "port/comm_port.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace sondrik {

class TThreadManager;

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

    // Status, written by one thread and read by others without a lock.
    std::atomic<int32_t> ElapsedTime{0};
    std::atomic<int32_t> ActivePage{0};
    std::atomic<int32_t> PollPage{-1};
    std::atomic<bool> OnLine{false};
    std::atomic<int32_t> ErrorCode{0};
    std::atomic<int32_t> LastErrorCode{0};
    std::atomic<int32_t> ErrorCount{0};
    // Telegram attempts made on this channel since it was created (diagnosis, benchmarks).
    std::atomic<uint32_t> TelegramCount{0};

    std::vector<std::unique_ptr<RK512Item>> Items;
    // Polling index: table positions of the items polled for PollPage (polling thread only).
    std::vector<int32_t> PollIndex;
    int32_t PollCount = 0;

    TCommPort Port;
    // The client's line trace (RK512_SetTraceProc); the link layer reports every chunk.
    LineTrace Trace;

    std::atomic<bool> WaitEvent{true};
    std::atomic<bool> ReadActivity{false};
    std::atomic<bool> WriteActivity{false};

    // Port and protocol parameters.
    bool SetComm(int32_t port, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                 int32_t flowControl);
    bool OpenComm();
    bool CloseComm();
    bool SetParam(int32_t timeOut, int32_t timeScan, int32_t timeReset, int32_t attemptsCom, bool blockCheck,
                  bool peripheryIO);

    // Polling control (implemented with the polling engine).
    bool StartPolling();
    bool StopPolling();
    bool IsPolling() const { return Thread.load() != nullptr; }
    // Lets an idle polling thread run its next cycle now.
    void WakePolling();
    // True when the polling thread exists and has been asked to end.
    bool StopRequested() const;

    // Item table.
    bool ClearItems();
    int32_t ItemCount() const { return static_cast<int32_t>(Items.size()); }
};

} // namespace sondrik
