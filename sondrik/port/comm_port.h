#pragma once
// TCommPort: one serial port of a channel. Line settings with their validation,
// buffer sizes, open/close and the four I/O operations used by the link procedure.
// Two backends sit behind it, chosen at Open by the device name: the serial device
// (one source file per platform) and a serial device server on the network
// ("tcp://HOST:PORT" raw, "rfc2217://HOST:PORT" with Telnet COM port control,
// comm_port_net.cpp). The link procedure cannot tell them apart. For tests and fuzz targets
// only, a third: a line in memory a test has registered (port/memory_line.h,
// comm_port_memory.cpp), which brings its own clock.

#include "port/byte_string.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sondrik {

class MemoryLine;

// Event bit of a received character (the value of the Win32 EV_RXCHAR).
constexpr uint32_t kEvRxChar = 0x0001;

// Status of the line as returned by the event wait: flags, input queue, output queue.
struct ComStat {
    uint32_t Flags = 0;
    uint32_t InQueue = 0;
    uint32_t OutQueue = 0;
};

// Handshake settings derived from the flow-control mode.
struct Handshake {
    uint32_t RtsControl = 1; // 0 disable, 1 enable, 2 handshake
    uint32_t DtrControl = 1;
    bool OutxCtsFlow = false;
    bool OutxDsrFlow = false;
    bool OutX = false;
    bool InX = false;
};

class TCommPort {
public:
    static constexpr uint32_t MaxBufferSize = 32768;

    TCommPort();
    ~TCommPort();
    TCommPort(const TCommPort &) = delete;
    TCommPort &operator=(const TCommPort &) = delete;

    bool IsOpen() const;

    // Validates and stores the line settings (each value only if it and all earlier
    // ones passed). Refused while open.
    bool SetComm(uint32_t port, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                 int32_t flowControl);
    // Stores the event mask and I/O wait, resizes both buffers when the sizes are valid.
    bool SetBuffers(uint32_t eventMask, uint32_t ioTimeoutMs, uint32_t readSize, uint32_t writeSize);
    // The device to open instead of the one derived from the port number; empty restores
    // the default. Refused while open.
    bool SetDevice(const std::string &device);
    std::string Device() const; // as set: empty for the default
    std::string DevicePath() const;

    bool Open();
    bool Close();

    uint32_t InQueue();
    bool Read(Bytes &out, uint32_t count);
    bool Write(const Bytes &data);
    bool WaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat);
    // One look at the line for the link procedure: appends to `acc` at most `count` bytes
    // (0: the read buffer size) of what has arrived and returns how many. With `waitFirst`
    // it waits up to `timeoutMs` for input first, as WaitEvents does; without, it takes only
    // what is already there, as InQueue and Read do. Afterwards `waitFirst` tells whether
    // the input is used up, so that the next look has to wait. A close or an interrupt
    // ends the wait at once with nothing taken.
    size_t TakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst);

    // The connection to a device server has ended (the server closed it, or it broke) while
    // the port is open: nothing can arrive any more until the port is opened again. Always
    // false on a serial device, which gives no such sign.
    bool LineLost() const;

    // Waits up to `ms` for nothing but a close of the port (true: the wait ran out).
    bool Pause(uint32_t ms);
    bool PauseMicros(uint64_t us); // the same to the microsecond where the platform can
    // Ends a WaitEvents or Pause in progress, and makes the next ones return at once, as a
    // close does, but leaves the port open; ClearInterrupt lets them wait again.
    void Interrupt();
    void ClearInterrupt();
    // For the unload of the library: from now on, I/O that is still pending when it is
    // ended is left to the driver instead of waited for (no thread can start meanwhile).
    static void AbandonPendingIo();
    // Time one character takes on the line with the current settings, in microseconds.
    uint32_t CharTimeMicros() const;

    // The clock the link procedure measures its waits with, in ms (as TickCount): the
    // system's, or the clock of the memory line the port was last opened on.
    uint32_t Now() const;
    // For the link procedure's pauses outside the port: on a memory line's clock the pause
    // has passed at once (true: the clock moved on by `ms`); false means wait for real.
    bool PassVirtually(uint32_t ms);

    uint32_t LastError() const { return lastError_; }
    std::string LastErrorText() const;
    // Why the last Open() failed, in the user's words: the step with the device, then the
    // system's own text ("open /dev/ttyUSB9: No such file or directory", "connect
    // tcp://127.0.0.1:9: Connection refused"). Empty after a successful open; kept until the
    // next Open(). LastErrorText keeps the short name of the failed step.
    std::string OpenFailureText() const;
    // Longest time Open waits for a device server to accept the connection, and again
    // for it to confirm the line settings.
    static constexpr uint32_t NetConnectTimeoutMs = 3000;

    // Stored settings (for tests and diagnosis).
    uint32_t PortNumber() const { return port_; }
    uint32_t BaudRate() const { return baud_; }
    uint8_t Parity() const { return parity_; }
    uint8_t DataBits() const { return dataBits_; }
    uint8_t StopBits() const { return stopBits_; }
    int32_t FlowControl() const { return flowControl_; }
    Handshake HandshakeSettings() const { return handshake_; }
    uint32_t EventMask() const { return eventMask_; }
    uint32_t ReadBufferSize() const { return readBufferSize_; }
    uint32_t WriteBufferSize() const { return static_cast<uint32_t>(writeBufferSize_); }
    uint32_t IoTimeout() const { return ioTimeout_; }

private:
    void SetError(uint32_t code, const char *text);
    // For a backend whose open failed: `step` names what it tried and on what ("open
    // /dev/ttyUSB9", "connect tcp://plc:4001"), `why` is the system's text for the failure.
    void ReportOpenFailure(const std::string &step, const std::string &why);
    void ClearError();
    void SetOpenFailure(std::string text);

    // The serial device backend: one definition per platform source.
    bool SerialIsOpen() const;
    bool SerialClose();
    bool SerialRead(Bytes &out, uint32_t count);
    bool SerialWrite(const Bytes &data);
    bool SerialWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat);
    size_t SerialTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst);
    bool SerialPause(uint32_t ms);
    bool SerialPauseMicros(uint64_t us);
    void SerialInterrupt();
    void SerialClearInterrupt();

    // The network backend (comm_port_net.cpp).
    struct Network;
    struct NetworkDeleter {
        void operator()(Network *n) const;
    };
    static Network *NewNetwork();
    bool NetIsOpen() const;
    bool NetOpen(const std::string &device);
    bool NetClose();
    bool NetQueued(uint32_t &count);
    bool NetRead(Bytes &out, uint32_t count);
    bool NetWrite(const Bytes &data);
    bool NetWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat);
    size_t NetTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst);
    bool NetPauseMicros(uint64_t us);
    bool NetLineLost() const;
    void NetInterrupt();
    void NetClearInterrupt();

    // The memory backend (comm_port_memory.cpp). The line stays attached after a close, so
    // that the pauses of a link reset run on its clock too, until an open of another device.
    bool MemIsOpen() const { return memOpen_.load(std::memory_order_acquire); }
    bool MemOpen(const std::string &device);
    bool MemClose();
    bool MemRead(Bytes &out, uint32_t count);
    bool MemWrite(const Bytes &data);
    bool MemWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat);
    size_t MemTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst);
    bool MemPauseMicros(uint64_t us);
    std::shared_ptr<MemoryLine> MemLine() const;

    // The OS side (device handle, close event, ...): one definition per backend source.
    struct Backend;
    struct BackendDeleter {
        void operator()(Backend *b) const;
    };
    static Backend *NewBackend();

    bool BackendOpen(const std::string &device);
    void BackendClose();
    bool BackendQueued(uint32_t &count);

    mutable std::mutex lock_;     // Open, Close, InQueue, Read, Write
    std::atomic<uint32_t> lastError_{0};
    std::string lastErrorText_;
    std::string openFailureText_;
    mutable std::mutex errorTextLock_;

    std::unique_ptr<Backend, BackendDeleter> backend_;
    std::unique_ptr<Network, NetworkDeleter> net_;
    std::atomic<bool> memOpen_{false};
    std::atomic<bool> memInterrupted_{false};
    mutable std::mutex memLock_; // memLine_
    std::shared_ptr<MemoryLine> memLine_;

    std::string device_;
    uint32_t port_ = 1;
    uint32_t baud_ = 9600;
    uint8_t parity_ = 0;
    uint8_t dataBits_ = 8;
    uint8_t stopBits_ = 0;
    int32_t flowControl_ = 0;
    Handshake handshake_;
    uint32_t eventMask_ = 0;
    int32_t writeBufferSize_ = 2048;
    uint32_t readBufferSize_ = 1024;
    uint32_t ioTimeout_ = 1000;
    std::vector<uint8_t> writeBuffer_;
    std::vector<uint8_t> readBuffer_;
};

} // namespace sondrik
