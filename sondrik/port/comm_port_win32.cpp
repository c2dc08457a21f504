// Win32 backend of TCommPort: a COM device opened for overlapped I/O, one event per call,
// WaitCommEvent together with a manual-reset close event, and a failure text for every step.
#include "port/comm_port.h"
#include "platform/win32_wide_path.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace sondrik {

struct TCommPort::Backend {
    std::atomic<HANDLE> handle{nullptr};
    // Manual reset; Close (or an interrupt) signals it to end a wait in progress.
    std::atomic<HANDLE> closeEvent{nullptr};
    std::mutex waitGate;         // keeps the handle alive while a WaitEvents or Pause uses it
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

// The OVERLAPPED structure of one call with its own event. It lives on the heap: an
// operation that cannot be ended in time keeps it (and is leaked) instead of writing into
// memory that has gone.
struct Overlapped {
    OVERLAPPED ov{};

    bool Create()
    {
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return ov.hEvent != nullptr;
    }
    void Reset()
    {
        HANDLE ev = ov.hEvent;
        ov = OVERLAPPED{};
        ov.hEvent = ev;
    }
    ~Overlapped()
    {
        if (ov.hEvent)
            CloseHandle(ov.hEvent);
    }
};

// Set while the library is unloaded: the loader lock is held then, and a driver that needs
// a new thread to complete an operation (wine's serial event wait does) cannot start one
// until the unload is over. Pending operations are then ended without waiting for them;
// their buffers stay with the driver.
std::atomic<bool> g_abandonPendingIo{false};

// Ends an operation that may still be pending on `o`: first by `stop` (if given), then by
// cancelling it. False when it did not complete within the bound.
bool EndPending(HANDLE h, Overlapped &o, void (*stop)(HANDLE, void *), void *context)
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

void DropOverlapped(std::unique_ptr<Overlapped> &o, bool ended)
{
    if (!ended)
        (void)o.release(); // still in use by the driver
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

// One ReadFile or WriteFile of n bytes with at most two tries; a second try only when the
// first failed and counted no byte. A pending operation waits `timeoutMs`.
IoResult Transfer(HANDLE h, bool write, uint8_t *buffer, DWORD n, DWORD timeoutMs, const IoTexts &texts)
{
    IoResult r;
    auto o = std::make_unique<Overlapped>();
    if (!o->Create())
        return r;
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
                DropOverlapped(o, false);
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
    if (const HANDLE ev = backend_->closeEvent.exchange(nullptr))
        CloseHandle(ev);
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
    if (!Valid(h)) {
        failed = "INVALID_HANDLE_VALUE";
    } else if (GetFileType(h) != FILE_TYPE_CHAR) {
        failed = "NOT IS FILE_TYPE_CHAR";
    } else if (!SetupComm(h, readBufferSize_, static_cast<DWORD>(writeBufferSize_))) {
        failed = "SetupComm()";
    } else {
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
        SetError(GetLastError(), failed);
        if (Valid(h))
            CloseHandle(h);
        return false;
    }

    (void)EscapeCommFunction(h, SETDTR);
    (void)EscapeCommFunction(h, CLRRTS);
    (void)EscapeCommFunction(h, CLRBREAK);
    BackendClose();
    backend_->closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!backend_->closeEvent.load()) {
        CloseHandle(h);
        return false;
    }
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
    BackendClose();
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
    const IoResult r = Transfer(h, false, readBuffer_.data(), n, ioTimeout_, kReadTexts);
    if (r.text)
        SetError(r.error, r.text);
    if (r.ok)
        out.assign(readBuffer_.data(), std::min<size_t>(r.total, n));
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
    std::copy(data.begin(), data.end(), writeBuffer_.begin());
    const IoResult r =
        Transfer(h, true, writeBuffer_.data(), static_cast<DWORD>(data.size()), ioTimeout_, kWriteTexts);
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
    DWORD mask = 0;
    COMSTAT cs{};
    auto o = std::make_unique<Overlapped>();
    if (o->Create()) {
        const HANDLE waits[2] = {o->ov.hEvent, closeEvent};
        DWORD errors = 0;
        if (WaitCommEvent(h, &mask, &o->ov)) {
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
        DropOverlapped(o, ended);
    }
    events = ok ? mask : 0;
    stat = ToComStat(cs);
    return ok;
}

} // namespace sondrik
