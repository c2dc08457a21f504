// Win32 backend of TCommPort: a COM device opened for overlapped I/O, one event per call,
// WaitCommEvent together with a manual-reset close event, and a failure text for every step.
#include "port/comm_port.h"
#include "platform/win32_wide_path.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sondrik {

namespace {

// One overlapped operation with everything the driver writes to or reads from while it is
// pending: the OVERLAPPED, its event, the event mask of WaitCommEvent and the data of
// ReadFile/WriteFile. An operation that could not be ended keeps all of it for good (it is
// leaked), so a late completion never lands in memory that has gone or is reused.
struct PendingIo {
    OVERLAPPED ov{};
    DWORD mask = 0;
    std::vector<uint8_t> data;

    PendingIo() = default;
    PendingIo(const PendingIo &) = delete;
    PendingIo &operator=(const PendingIo &) = delete;
    ~PendingIo()
    {
        if (ov.hEvent)
            CloseHandle(ov.hEvent);
    }
    // Ready for the next call: a fresh OVERLAPPED with its (unsignalled) event.
    void Reset()
    {
        HANDLE ev = ov.hEvent;
        ov = OVERLAPPED{};
        ov.hEvent = ev;
        (void)ResetEvent(ev);
        mask = 0;
    }
};

// The operation of a slot, made on first use and reused while it completes; null when no
// event could be made.
PendingIo *Acquire(std::unique_ptr<PendingIo> &slot)
{
    if (!slot) {
        auto io = std::make_unique<PendingIo>();
        io->ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!io->ov.hEvent)
            return nullptr;
        slot = std::move(io);
    }
    slot->Reset();
    return slot.get();
}

// Leaves an operation that is still pending to the driver: its storage is never freed.
void Abandon(std::unique_ptr<PendingIo> &slot)
{
    (void)slot.release();
}

} // namespace

struct TCommPort::Backend {
    std::atomic<HANDLE> handle{nullptr};
    // Manual reset; Close (or an interrupt) signals it to end a wait in progress. Made once
    // and kept for the object's life, so an Interrupt from any thread always signals a
    // valid handle (a close of it could race with a SetEvent).
    std::atomic<HANDLE> closeEvent{nullptr};
    std::mutex waitGate;         // keeps the handle alive while a WaitEvents or Pause uses it
    std::unique_ptr<PendingIo> transfer; // Read and Write, under the port's lock
    std::unique_ptr<PendingIo> wait;     // WaitEvents, under waitGate

    Backend() { closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Backend()
    {
        if (const HANDLE ev = closeEvent.exchange(nullptr))
            CloseHandle(ev);
    }
};

TCommPort::Backend *TCommPort::NewBackend()
{
    return new Backend;
}

void TCommPort::BackendDeleter::operator()(Backend *b) const
{
    delete b;
}

namespace {

// Longest wait for an operation that was cancelled or whose wait was ended to complete.
constexpr DWORD kEndPendingMs = 5000;

bool Valid(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Set while the library is unloaded: the loader lock is held then, and a driver that needs
// a new thread to complete an operation (wine's serial event wait does) cannot start one
// until the unload is over. Pending operations are then ended without waiting for them;
// their buffers stay with the driver.
std::atomic<bool> g_abandonPendingIo{false};

// Ends an operation that may still be pending on `o`: first by `stop` (if given), then by
// cancelling it. False when it did not complete within the bound.
bool EndPending(HANDLE h, PendingIo &o, void (*stop)(HANDLE, void *), void *context)
{
    if (HasOverlappedIoCompleted(&o.ov))
        return true;
    const DWORD bound = g_abandonPendingIo.load() ? 0 : kEndPendingMs;
    if (stop) {
        stop(h, context);
        if (WaitForSingleObject(o.ov.hEvent, bound) == WAIT_OBJECT_0)
            return true;
    }
    (void)CancelIoEx(h, &o.ov);
    return WaitForSingleObject(o.ov.hEvent, bound) == WAIT_OBJECT_0;
}

// Texts of one direction of transfer.
struct IoTexts {
    const char *error;
    const char *aborted;
    const char *incomplete;
    const char *overlapped;
    const char *timeout;
    const char *waitFailed;
    const char *waitOther;
};

constexpr IoTexts kReadTexts{"Error in Read()",       "Read aborted",          "Read incomplete",
                             "GetOverlappedResults in Read()", "Wait Timeout in Read()",
                             "Wait Failed in Read()", "WaitForMultipleObjects in Read()"};
constexpr IoTexts kWriteTexts{"Error in Write()",       "Write aborted",          "Write incomplete",
                              "GetOverlappedResults in Write()", "Wait Timeout in Write()",
                              "Wait Failed in Write()", "WaitForMultipleObjects in Write()"};

struct IoResult {
    bool ok = false;
    size_t total = 0;
    uint32_t error = 0;
    const char *text = nullptr; // null: no failure recorded
};

// One ReadFile or WriteFile of n bytes of the slot operation's data, with at most two tries;
// a second try only when the first failed and counted no byte. A pending operation waits
// `timeoutMs`. An operation that cannot be ended is abandoned with the slot's storage.
IoResult Transfer(HANDLE h, bool write, std::unique_ptr<PendingIo> &slot, DWORD n, DWORD timeoutMs,
                  const IoTexts &texts)
{
    IoResult r;
    PendingIo *o = Acquire(slot);
    if (!o)
        return r;
    uint8_t *buffer = o->data.data();
    const auto fail = [&r](DWORD code, const char *text) {
        r.error = code;
        r.text = text;
    };
    for (int attempt = 0; attempt < 2 && !r.ok && r.total == 0; ++attempt) {
        o->Reset();
        DWORD done = 0;
        const BOOL started = write ? WriteFile(h, buffer, n, &done, &o->ov) : ReadFile(h, buffer, n, &done, &o->ov);
        r.total = done;
        if (started) {
            r.ok = true;
            break;
        }
        DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) {
            fail(code, texts.error);
        } else {
            const DWORD w = WaitForSingleObject(o->ov.hEvent, timeoutMs);
            if (w == WAIT_OBJECT_0) {
                DWORD got = 0;
                if (GetOverlappedResult(h, &o->ov, &got, FALSE)) {
                    r.total += got;
                    r.ok = true;
                } else {
                    code = GetLastError();
                    if (code == ERROR_OPERATION_ABORTED) {
                        fail(code, texts.aborted);
                    } else if (code == ERROR_IO_INCOMPLETE) {
                        fail(code, texts.incomplete);
                        r.total += got;
                    } else {
                        fail(code, texts.overlapped);
                    }
                }
            } else if (w == WAIT_TIMEOUT) {
                fail(GetLastError(), texts.timeout);
                (void)ClearCommBreak(h);
            } else if (w == WAIT_FAILED) {
                fail(GetLastError(), texts.waitFailed);
            } else {
                fail(GetLastError(), texts.waitOther);
            }
            if (!r.ok && !EndPending(h, *o, nullptr, nullptr)) {
                Abandon(slot);
                break;
            }
        }
        if (!r.ok) {
            DWORD errors = 0;
            (void)ClearCommError(h, &errors, nullptr);
        }
    }
    return r;
}

ComStat ToComStat(const COMSTAT &cs)
{
    ComStat s;
    static_assert(sizeof(COMSTAT) == 3 * sizeof(DWORD), "COMSTAT: flags word and two counts");
    DWORD flags = 0;
    std::memcpy(&flags, &cs, sizeof flags);
    s.Flags = flags;
    s.InQueue = cs.cbInQue;
    s.OutQueue = cs.cbOutQue;
    return s;
}

// The system's own message for a Win32 error code, without the line break it ends with.
std::string SystemMessage(DWORD code)
{
    char *text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string s = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s;
}

} // namespace

bool TCommPort::SerialIsOpen() const
{
    return Valid(backend_->handle.load(std::memory_order_acquire));
}

std::string TCommPort::DevicePath() const
{
    if (!device_.empty())
        return device_;
    return "\\\\.\\COM" + std::to_string(port_);
}

bool TCommPort::BackendQueued(uint32_t &count)
{
    DWORD errors = 0;
    COMSTAT cs{};
    if (!ClearCommError(backend_->handle.load(), &errors, &cs))
        return false;
    count = cs.cbInQue;
    return true;
}

void TCommPort::BackendClose()
{
    // The close event stays with the backend until it goes (see Backend).
}

bool TCommPort::BackendOpen(const std::string &device)
{
    const std::wstring name = WidePath(device);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (name.empty())
        SetLastError(ERROR_INVALID_NAME);
    else
        h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr);

    const char *failed = nullptr;
    const char *step = "open"; // what failed, for the user
    if (!Valid(h)) {
        failed = "INVALID_HANDLE_VALUE";
    } else if (GetFileType(h) != FILE_TYPE_CHAR) {
        failed = "NOT IS FILE_TYPE_CHAR";
        step = "use as a serial line";
    } else if (!SetupComm(h, readBufferSize_, static_cast<DWORD>(writeBufferSize_))) {
        failed = "SetupComm()";
        step = "set the buffers of";
    } else {
        step = "set the line settings of";
        COMMTIMEOUTS timeouts{};
        (void)GetCommTimeouts(h, &timeouts);
        // Reads return at once with whatever is queued; writes have no total time-out.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = 0;
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        if (!SetCommTimeouts(h, &timeouts)) {
            failed = "SetCommTimeouts()";
        } else if (!SetCommMask(h, eventMask_)) {
            failed = "SetCommMask()";
        } else if (!GetCommState(h, &dcb)) {
            failed = "GetCommState()";
        } else {
            dcb.BaudRate = baud_;
            dcb.Parity = parity_;
            dcb.StopBits = stopBits_;
            dcb.ByteSize = dataBits_;
            dcb.EofChar = 0;
            dcb.EvtChar = 0;
            dcb.fRtsControl = handshake_.RtsControl;
            dcb.fDtrControl = handshake_.DtrControl;
            dcb.fOutxCtsFlow = handshake_.OutxCtsFlow;
            dcb.fOutxDsrFlow = handshake_.OutxDsrFlow;
            dcb.fOutX = handshake_.OutX;
            dcb.fInX = handshake_.InX;
            dcb.fDsrSensitivity = 0;
            dcb.fTXContinueOnXoff = 1;
            dcb.XonChar = 0x11;
            dcb.XoffChar = 0x13;
            dcb.XonLim = 100;
            dcb.XoffLim = 100;
            dcb.ErrorChar = 0;
            dcb.fErrorChar = 0;
            dcb.fNull = 0;
            dcb.fParity = parity_ != 0 ? 1 : 0;
            dcb.fBinary = 1;
            dcb.fAbortOnError = 0;
            if (!SetCommState(h, &dcb))
                failed = "SetCommState()";
            else if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
                failed = "PurgeComm()";
        }
    }
    if (failed) {
        const DWORD code = GetLastError();
        SetError(code, failed);
        ReportOpenFailure(std::string(step) + " " + device, SystemMessage(code ? code : ERROR_BAD_DEVICE));
        if (Valid(h))
            CloseHandle(h);
        return false;
    }

    (void)EscapeCommFunction(h, SETDTR);
    (void)EscapeCommFunction(h, CLRRTS);
    (void)EscapeCommFunction(h, CLRBREAK);
    HANDLE ev = backend_->closeEvent.load();
    if (!ev) { // not made with the backend: one more try, kept from now on
        HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (made && !backend_->closeEvent.compare_exchange_strong(ev, made))
            CloseHandle(made);
        ev = backend_->closeEvent.load();
    }
    if (!ev) {
        CloseHandle(h);
        return false;
    }
    (void)ResetEvent(ev); // the last close (or an interrupt) signalled it
    backend_->handle.store(h, std::memory_order_release);
    return true;
}

void TCommPort::AbandonPendingIo()
{
    g_abandonPendingIo.store(true);
}

void TCommPort::SerialInterrupt()
{
    const HANDLE ev = backend_->closeEvent.load();
    if (ev)
        SetEvent(ev);
}

void TCommPort::SerialClearInterrupt()
{
    std::lock_guard<std::mutex> g(lock_);
    const HANDLE ev = backend_->closeEvent.load();
    if (ev)
        ResetEvent(ev);
}

bool TCommPort::SerialClose()
{
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const HANDLE h = backend_->handle.load();
    if (!Valid(h))
        return false;
    SerialInterrupt();
    (void)SetCommMask(h, 0); // also ends a pending WaitCommEvent
    // A wait in progress sees the close event at once and releases the gate.
    std::lock_guard<std::mutex> gate(backend_->waitGate);
    (void)EscapeCommFunction(h, CLRRTS);
    (void)EscapeCommFunction(h, CLRDTR);
    // A handle whose close fails is of no further use either: the port counts as closed.
    (void)CloseHandle(h);
    backend_->handle.store(nullptr, std::memory_order_release);
    return true;
}

bool TCommPort::SerialRead(Bytes &out, uint32_t count)
{
    ClearError();
    out.clear();
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const HANDLE h = backend_->handle.load();
    if (!Valid(h))
        return false;
    uint32_t n = (count > 0 && count <= readBufferSize_) ? count : readBufferSize_;
    // Ask only for what the driver holds, so that the read completes at once with every
    // driver (some keep a read of an empty queue pending despite the interval time-out).
    uint32_t queued = 0;
    if (BackendQueued(queued)) {
        n = std::min(n, queued);
        if (n == 0)
            return true;
    }
    std::unique_ptr<PendingIo> &slot = backend_->transfer;
    if (!slot && !Acquire(slot))
        return false;
    if (slot->data.size() < n)
        slot->data.resize(n);
    const IoResult r = Transfer(h, false, slot, n, ioTimeout_, kReadTexts);
    if (r.text)
        SetError(r.error, r.text);
    if (r.ok) // a completed read: the slot still holds its operation
        out.assign(slot->data.data(), std::min<size_t>(r.total, n));
    return r.ok;
}

bool TCommPort::SerialWrite(const Bytes &data)
{
    ClearError();
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const HANDLE h = backend_->handle.load();
    if (!Valid(h))
        return false;
    if (data.size() > static_cast<size_t>(writeBufferSize_)) {
        SetError(1, "Error in WriteBufferSize");
        return false;
    }
    std::unique_ptr<PendingIo> &slot = backend_->transfer;
    if (!slot && !Acquire(slot))
        return false;
    if (slot->data.size() < data.size())
        slot->data.resize(data.size());
    std::copy(data.begin(), data.end(), slot->data.begin());
    const IoResult r = Transfer(h, true, slot, static_cast<DWORD>(data.size()), ioTimeout_, kWriteTexts);
    if (r.text)
        SetError(r.error, r.text);
    if (!r.ok)
        return false;
    if (r.total != data.size()) {
        const uint32_t code = lastError_;
        SetError(code, code ? "Error writing data to port (overlapped)" : "Write timed out. (overlapped)");
        return false;
    }
    return true;
}

size_t TCommPort::SerialTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst)
{
    // The event wait and the queue count of the serial driver, step by step.
    uint32_t available = 0;
    if (waitFirst) {
        uint32_t events = 0;
        ComStat stat;
        if (SerialWaitEvents(events, timeoutMs, stat) && (events & kEvRxChar))
            available = stat.InQueue;
    } else {
        available = InQueue();
    }
    size_t taken = 0;
    if (available > 0) {
        Bytes part;
        if (SerialRead(part, count)) {
            acc += part;
            taken = part.size();
        }
    }
    waitFirst = InQueue() == 0;
    return taken;
}

bool TCommPort::SerialPauseMicros(uint64_t us)
{
    return SerialPause(static_cast<uint32_t>(std::min<uint64_t>((us + 999) / 1000, INFINITE - 1)));
}

bool TCommPort::SerialPause(uint32_t ms)
{
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> gate(backend_->waitGate);
    const HANDLE ev = backend_->closeEvent.load();
    if (!SerialIsOpen() || !ev)
        return false;
    return WaitForSingleObject(ev, ms) == WAIT_TIMEOUT;
}

bool TCommPort::SerialWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat)
{
    events = 0;
    stat = ComStat{};
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> gate(backend_->waitGate);
    const HANDLE h = backend_->handle.load();
    const HANDLE closeEvent = backend_->closeEvent.load();
    if (!Valid(h) || !closeEvent)
        return false;

    bool ok = false;
    bool pending = false;
    COMSTAT cs{};
    std::unique_ptr<PendingIo> &slot = backend_->wait;
    PendingIo *o = Acquire(slot);
    if (o) {
        const HANDLE waits[2] = {o->ov.hEvent, closeEvent};
        DWORD errors = 0;
        if (WaitCommEvent(h, &o->mask, &o->ov)) {
            ok = true;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            pending = true;
            const char *failed = nullptr;
            const DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
            if (w == WAIT_OBJECT_0) {
                DWORD n = 0;
                if (GetOverlappedResult(h, &o->ov, &n, FALSE))
                    ok = true;
                else
                    failed = "GetOverlappedResults in WaitEvents()";
            } else if (w == WAIT_OBJECT_0 + 1) {
                failed = "Close Comm WaitEvents()";
            } else if (w == WAIT_TIMEOUT) {
                failed = "Wait Timeout in WaitEvents()";
            } else if (w == WAIT_FAILED) {
                failed = "Wait Failed in WaitEvents()";
            } else {
                failed = "WaitForMultipleObjects in WaitEvents()";
            }
            if (failed) {
                SetError(GetLastError(), failed);
                (void)ClearCommError(h, &errors, &cs);
            }
        }
        if (ok)
            (void)ClearCommError(h, &errors, &cs);
    }
    // Re-arms the mask; this also ends a wait that is still pending.
    (void)SetCommMask(h, eventMask_);
    if (pending && !ok) {
        const uint32_t rearm = eventMask_;
        DWORD rearmMask = rearm;
        const bool ended = EndPending(
            h, *o, [](HANDLE port, void *m) { (void)SetCommMask(port, *static_cast<DWORD *>(m)); }, &rearmMask);
        if (!ended)
            Abandon(slot);
    }
    events = ok ? o->mask : 0;
    stat = ToComStat(cs);
    return ok;
}

} // namespace sondrik
