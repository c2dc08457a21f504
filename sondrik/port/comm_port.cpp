/*
 * Keeps the settings and error texts of a port and routes each operation to the backend that is
 * open. Open tries a registered memory line first, then a network address, then the serial device;
 * later calls ask for memory, then network, and otherwise go to serial. Line settings, buffer
 * sizes and the device name are refused while the port is open, so they have to be set before
 * Open. The device name is guarded by lock_, the two error texts by errorTextLock_.
 */
#include "port/comm_port.h"
#include "port/memory_line.h"
#include "port/net_address.h"

#include <algorithm>

namespace sondrik {

// The class declares the buffer sizes before the vectors, so their defaults (2048 and 1024) are
// already set when the vectors are built from them. Reordering those members would break this.
TCommPort::TCommPort()
    : backend_(NewBackend()), net_(NewNetwork()), writeBuffer_(static_cast<size_t>(writeBufferSize_)), readBuffer_(readBufferSize_)
{
}

TCommPort::~TCommPort()
{
    Close();
    BackendClose();
}

void TCommPort::SetError(uint32_t code, const char *text)
{
    lastError_ = code;
    std::lock_guard<std::mutex> g(errorTextLock_);
    lastErrorText_ = text;
}

void TCommPort::ClearError()
{
    SetError(0, "");
}

std::string TCommPort::LastErrorText() const
{
    std::lock_guard<std::mutex> g(errorTextLock_);
    return lastErrorText_;
}

void TCommPort::SetOpenFailure(std::string text)
{
    std::lock_guard<std::mutex> g(errorTextLock_);
    openFailureText_ = std::move(text);
}

std::string TCommPort::OpenFailureText() const
{
    std::lock_guard<std::mutex> g(errorTextLock_);
    return openFailureText_;
}

void TCommPort::ReportOpenFailure(const std::string &step, const std::string &why)
{
    SetOpenFailure(step + ": " + why);
}

bool TCommPort::SetComm(uint32_t port, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                        int32_t flowControl)
{
    if (IsOpen())
        return false;
    // Each value is stored only when it and every earlier one passed.
    if (port < 1 || port > 256 || baud < 110 || baud > 921600)
        return false;
    port_ = port;
    baud_ = baud;
    if (parity > 4)
        return false;
    // A refusal further down does not undo what is stored: a valid port, baud rate and parity with
    // 9 data bits returns false, yet the first three keep their new values.
    parity_ = parity;
    if (dataBits < 4 || dataBits > 8)
        return false;
    dataBits_ = dataBits;
    if (stopBits > 2)
        return false;
    stopBits_ = stopBits;
    if (flowControl < 0 || flowControl > 2)
        return false;
    flowControl_ = flowControl;
    // Mode 1 puts both control outputs in handshake and makes output depend on CTS and DSR. Mode 2
    // leaves both outputs enabled and uses XON/XOFF in both directions. Mode 0 disables both
    // outputs and uses neither.
    switch (flowControl) {
    case 0:
        handshake_ = Handshake{0, 0, false, false, false, false};
        break;
    case 1:
        handshake_ = Handshake{2, 2, true, true, false, false};
        break;
    default:
        handshake_ = Handshake{1, 1, false, false, true, true};
        break;
    }
    return true;
}

bool TCommPort::SetBuffers(uint32_t eventMask, uint32_t ioTimeoutMs, uint32_t readSize, uint32_t writeSize)
{
    if (IsOpen())
        return false;
    eventMask_ = eventMask;
    bool ok = false;
    // Both sizes must be in range or neither buffer changes. The event mask and the I/O wait are
    // stored even then, so false does not mean that nothing changed.
    if (readSize >= 1 && readSize <= MaxBufferSize && writeSize >= 1 && writeSize <= MaxBufferSize) {
        readBufferSize_ = readSize;
        writeBufferSize_ = static_cast<int32_t>(writeSize);
        readBuffer_.assign(readSize, 0);
        writeBuffer_.assign(writeSize, 0);
        ok = true;
    }
    ioTimeout_ = ioTimeoutMs;
    return ok;
}

uint32_t TCommPort::CharTimeMicros() const
{
    // One start bit, the data bits, a parity bit if used, and the stop bits, where 1.5 counts as
    // 2. The division rounds up: 9600 baud with 8 data bits, no parity and 1 stop bit is 10 bits,
    // 1041.67 us, returned as 1042.
    const uint32_t bits = 1 + dataBits_ + (parity_ ? 1 : 0) + (stopBits_ ? 2 : 1);
    return static_cast<uint32_t>((1000000ull * bits + baud_ - 1) / baud_);
}

bool TCommPort::SetDevice(const std::string &device)
{
    std::lock_guard<std::mutex> g(lock_);
    if (IsOpen())
        return false;
    device_ = device;
    return true;
}

bool TCommPort::IsOpen() const
{
    return SerialIsOpen() || NetIsOpen() || MemIsOpen();
}

std::string TCommPort::Device() const
{
    std::lock_guard<std::mutex> g(lock_);
    return device_;
}

bool TCommPort::Open()
{
    ClearError();
    SetOpenFailure("");
    if (IsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    // Asked again under the lock, because another thread may have completed an open since the
    // first look.
    if (IsOpen())
        return false;
    const std::string device = DevicePath(); // read under the lock SetDevice takes
    if (MemOpen(device))
        return true; // a line a test registered; otherwise the memory line is let go
    if (IsNetworkDevice(device))
        return NetOpen(device); // records its own failure text
    if (BackendOpen(device))
        return true;
    // A backend that did not say why: the device and the code it left.
    if (OpenFailureText().empty())
        ReportOpenFailure("open " + device, "error " + std::to_string(LastError()) + " (" + LastErrorText() + ")");
    return false;
}

// Only one backend is open at a time; the calls go to that one.

bool TCommPort::Close()
{
    // No lock is taken here: NetClose locks lock_ itself, and one thread cannot lock a std::mutex
    // twice.
    if (MemIsOpen())
        return MemClose();
    return NetIsOpen() ? NetClose() : SerialClose();
}

uint32_t TCommPort::InQueue()
{
    if (!IsOpen())
        return 0;
    // NetQueued takes no lock of its own but moves input from the socket into the shared receive
    // queue, so the lock must be held around it.
    std::lock_guard<std::mutex> g(lock_);
    uint32_t n = 0;
    if (MemIsOpen())
        return static_cast<uint32_t>(std::min<size_t>(MemLine()->Available(), UINT32_MAX));
    if (NetIsOpen())
        return NetQueued(n) ? n : 0;
    // The port may have been closed between the first look and the lock, so the serial device is
    // asked for again.
    if (!SerialIsOpen() || !BackendQueued(n))
        return 0;
    return n;
}

bool TCommPort::Read(Bytes &out, uint32_t count)
{
    if (MemIsOpen())
        return MemRead(out, count);
    return NetIsOpen() ? NetRead(out, count) : SerialRead(out, count);
}

bool TCommPort::Write(const Bytes &data)
{
    if (MemIsOpen())
        return MemWrite(data);
    return NetIsOpen() ? NetWrite(data) : SerialWrite(data);
}

bool TCommPort::WaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat)
{
    if (MemIsOpen())
        return MemWaitEvents(events, timeoutMs, stat);
    return NetIsOpen() ? NetWaitEvents(events, timeoutMs, stat) : SerialWaitEvents(events, timeoutMs, stat);
}

size_t TCommPort::TakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst)
{
    if (MemIsOpen())
        return MemTakeArrived(acc, count, timeoutMs, waitFirst);
    return NetIsOpen() ? NetTakeArrived(acc, count, timeoutMs, waitFirst)
                       : SerialTakeArrived(acc, count, timeoutMs, waitFirst);
}

bool TCommPort::LineLost() const
{
    // False for a memory line too, since NetLineLost needs an open network connection.
    return NetLineLost();
}

bool TCommPort::Pause(uint32_t ms)
{
    if (MemIsOpen())
        return MemPauseMicros(uint64_t{ms} * 1000);
    return NetIsOpen() ? NetPauseMicros(uint64_t{ms} * 1000) : SerialPause(ms);
}

bool TCommPort::PauseMicros(uint64_t us)
{
    if (MemIsOpen())
        return MemPauseMicros(us);
    return NetIsOpen() ? NetPauseMicros(us) : SerialPauseMicros(us);
}

// Both backends: an interrupt must reach a wait whichever device is (being) opened.
void TCommPort::Interrupt()
{
    SerialInterrupt();
    NetInterrupt();
    // A memory wait does not block, so a flag read at its start is enough and nothing has to be
    // woken.
    memInterrupted_ = true;
}

void TCommPort::ClearInterrupt()
{
    SerialClearInterrupt();
    NetClearInterrupt();
    memInterrupted_ = false;
}

} // namespace sondrik
