// POSIX backend of TCommPort: termios in raw mode, poll() for waits and an eventfd as
// the close event that ends a wait from another thread. Each step of the open sequence
// reports the same failure text as its counterpart on Windows.
#include "port/comm_port.h"
#include "port/drain_wait.h"
#include "port/posix_custom_baud.h"
#include "port/posix_line_settings.h"
#include "platform/ticks.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace sondrik {

namespace {

uint32_t QueuedBytes(int fd)
{
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<uint32_t>(n);
}

// `buffered`: input already read from the device but not yet taken.
ComStat LineStatus(int fd, uint32_t buffered)
{
    ComStat s;
    s.InQueue = QueuedBytes(fd) + buffered;
    int out = 0;
    if (fd >= 0 && ioctl(fd, TIOCOUTQ, &out) == 0 && out > 0)
        s.OutQueue = static_cast<uint32_t>(out);
    return s;
}

// Some drivers (pseudo-terminals) have no character framing and keep 8 data bits without
// parity whatever is asked; tcsetattr then reports EINVAL when nothing else changed. The
// settings count as applied when everything but the framing bits took effect.
bool OnlyFramingRefused(int fd, const termios &wanted)
{
    if (errno != EINVAL)
        return false;
    termios now{};
    if (tcgetattr(fd, &now) != 0)
        return false;
    constexpr tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR;
    return (now.c_cflag & ~framing) == (wanted.c_cflag & ~framing) && now.c_iflag == wanted.c_iflag &&
           now.c_oflag == wanted.c_oflag && now.c_lflag == wanted.c_lflag &&
           cfgetospeed(&now) == cfgetospeed(&wanted);
}

// Lets what was written reach the line before the descriptor goes, so the last byte of a
// job (its final DLE) is not lost to a close and reopen. Bounded by DrainWaitMs; what is
// still queued then (output held by flow control) is discarded rather than holding the
// close up.
void DrainOutput(int fd, uint32_t charMicros)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
        return;
    const uint32_t start = TickCount();
    const uint32_t bound = DrainWaitMs(static_cast<uint32_t>(queued), charMicros);
    for (;;) {
        const uint32_t elapsed = ElapsedMs(start, TickCount());
        if (elapsed >= bound) {
            (void)tcflush(fd, TCOFLUSH);
            return;
        }
        // No event tells when the transmitter is empty: look again after the time the
        // queued characters need (at least 1 ms).
        const uint32_t due = std::max<uint32_t>(1, LineTimeMs(static_cast<uint32_t>(queued), charMicros));
        SleepMs(std::min(due, bound - elapsed));
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
    }
}

// Pseudo-terminals carry no character framing at all: whatever parity or size is asked
// for, nothing on them could honour it, so they are taken as they are.
bool IsPseudoTerminal(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143; // the Unix98 pty slave majors
}

void ModemLines(int fd, unsigned long request, int bits)
{
    (void)ioctl(fd, request, &bits); // results ignored: not every device has modem lines
}

enum class Wake { Input, Timeout, Closed, Failed };

// Waits until the line has input, the close event is signalled or `timeoutMs` have passed.
// A line that hangs up with nothing left to read is not watched any more: only the close
// event or the time-out can end the wait then, so a dead line is never spun on.
Wake AwaitLine(int closeEvent, int fd, uint32_t timeoutMs)
{
    const uint32_t start = TickCount();
    bool lineDead = false;
    for (;;) {
        const uint32_t elapsed = ElapsedMs(start, TickCount());
        const uint32_t left = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
        pollfd p[2] = {{closeEvent, POLLIN, 0}, {lineDead ? -1 : fd, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(std::min<uint32_t>(left, INT32_MAX)));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Wake::Failed;
        }
        if (p[0].revents & POLLIN)
            return Wake::Closed;
        if ((p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && QueuedBytes(fd) == 0) {
            lineDead = true;
            continue;
        }
        if (p[1].revents & POLLIN)
            return Wake::Input;
        if (r == 0 || left == 0)
            return Wake::Timeout;
    }
}

// The error a wait that ended without input leaves (read errno right after the wait).
struct WaitFailure {
    uint32_t code;
    const char *text;
};

WaitFailure FailureOf(Wake w)
{
    switch (w) {
    case Wake::Closed:
        return {ECANCELED, "Close Comm WaitEvents()"};
    case Wake::Timeout:
        return {ETIMEDOUT, "Wait Timeout in WaitEvents()"};
    default:
        return {static_cast<uint32_t>(errno), "Wait Failed in WaitEvents()"};
    }
}

} // namespace

struct TCommPort::Backend {
    std::atomic<int> fd{-1};
    std::atomic<int> closeEvent{-1}; // eventfd: a close (or an interrupt) ends a wait in progress
    std::mutex waitGate;  // keeps the device alive while a WaitEvents polls it

    // Input read from the device but not taken yet. A read asks the device for as much as
    // the buffer holds, so that bytes arriving together (a DLE and the STX after it) come
    // in one call; what the caller does not take waits here. Changed under the port's
    // lock only; `buffered` mirrors its size for the waits, which run without that lock.
    std::vector<uint8_t> rx;
    size_t rxHead = 0;
    size_t rxEnd = 0;
    bool rxDrained = true; // the last read left nothing behind on the device
    std::atomic<uint32_t> buffered{0};

    bool RxEmpty() const { return rxHead == rxEnd; }

    void RxReset(size_t size)
    {
        rx.resize(size);
        rxHead = rxEnd = 0;
        rxDrained = true;
        buffered.store(0, std::memory_order_relaxed);
    }

    // Reads what the device holds into the empty buffer: the number of bytes, 0 when
    // nothing was there, -1 (errno set) when the read failed.
    ssize_t Fill(int dev)
    {
        for (;;) {
            const ssize_t r = ::read(dev, rx.data(), rx.size());
            if (r > 0) {
                rxHead = 0;
                rxEnd = static_cast<size_t>(r);
                rxDrained = rxEnd < rx.size();
                buffered.store(static_cast<uint32_t>(rxEnd), std::memory_order_relaxed);
                return r;
            }
            if (r < 0 && errno == EINTR)
                continue;
            rxDrained = true;
            return (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
    }

    // Moves at most `count` buffered bytes to the end of `out`.
    size_t Take(Bytes &out, size_t count)
    {
        const size_t n = std::min(count, rxEnd - rxHead);
        out.append(rx.data() + rxHead, n);
        rxHead += n;
        buffered.store(static_cast<uint32_t>(rxEnd - rxHead), std::memory_order_relaxed);
        return n;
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

bool TCommPort::SerialIsOpen() const
{
    return backend_->fd.load(std::memory_order_acquire) >= 0;
}

std::string TCommPort::DevicePath() const
{
    if (!device_.empty())
        return device_;
    return "/dev/ttyS" + std::to_string(port_ - 1);
}

bool TCommPort::BackendQueued(uint32_t &count)
{
    int n = 0;
    if (ioctl(backend_->fd.load(), FIONREAD, &n) != 0 || n < 0)
        return false;
    count = static_cast<uint32_t>(n) + backend_->buffered.load(std::memory_order_relaxed);
    return true;
}

void TCommPort::BackendClose()
{
    if (backend_->closeEvent.load() >= 0) {
        ::close(backend_->closeEvent.load());
        backend_->closeEvent = -1;
    }
}

void TCommPort::AbandonPendingIo()
{
    // Reads and writes here never stay pending beyond the call.
}

void TCommPort::SerialInterrupt()
{
    const int ev = backend_->closeEvent.load();
    if (ev >= 0) {
        const uint64_t one = 1;
        (void)!::write(ev, &one, sizeof one);
    }
}

void TCommPort::SerialClearInterrupt()
{
    std::lock_guard<std::mutex> g(lock_);
    const int ev = backend_->closeEvent.load();
    uint64_t drain = 0;
    while (ev >= 0 && ::read(ev, &drain, sizeof drain) > 0) {
    }
}

bool TCommPort::BackendOpen(const std::string &device)
{
    const char *failed = nullptr;
    const char *step = "open"; // what failed, for the user
    int err = 0;
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failed = "INVALID_HANDLE_VALUE";
        err = errno;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // No sharing: another channel or process has the device.
        failed = "INVALID_HANDLE_VALUE";
        step = "lock";
        err = errno == EWOULDBLOCK ? EBUSY : errno;
    } else if (!isatty(fd)) {
        failed = "NOT IS FILE_TYPE_CHAR";
        step = "use as a serial line";
        err = errno ? errno : ENOTTY;
    } else if (ioctl(fd, TIOCEXCL) != 0) {
        failed = "INVALID_HANDLE_VALUE";
        step = "claim";
        err = errno;
    }

    termios tio{};
    if (!failed && tcgetattr(fd, &tio) != 0) {
        failed = "GetCommState()";
        step = "read the line settings of";
        err = errno;
    }
    if (!failed)
        step = "set the line settings of";
    bool customBaud = false;
    if (!failed && !MakeRawTermios(tio, LineSettings{baud_, parity_, dataBits_, stopBits_, handshake_}, customBaud)) {
        failed = "SetCommState()"; // e.g. 4-bit characters, which the terminal driver lacks
        err = EINVAL;
    }
    if (!failed && tcsetattr(fd, TCSANOW, &tio) != 0 && !OnlyFramingRefused(fd, tio)) {
        failed = "SetCommState()";
        err = errno;
    }
    if (!failed && customBaud && !SetCustomBaud(fd, baud_)) {
        failed = "SetCommState()";
        err = errno;
    }
    // Read the line back: a driver that silently dropped parity, data or stop bits would
    // leave every telegram garbled.
    termios applied{};
    if (!failed && tcgetattr(fd, &applied) == 0 && !FramingApplied(tio, applied) && !IsPseudoTerminal(fd)) {
        failed = "SetCommState()";
        err = EINVAL;
    }
    // Stale input goes; output is not touched. Our own output queue was drained when the
    // port was last closed, and on a pseudo-terminal an output flush would also throw away
    // what the partner has not read yet (the final DLE of the job before a reopen).
    if (!failed && tcflush(fd, TCIFLUSH) != 0) {
        failed = "PurgeComm()";
        step = "flush";
        err = errno;
    }
    if (failed) {
        SetError(static_cast<uint32_t>(err), failed);
        ReportOpenFailure(std::string(step) + " " + device, std::generic_category().message(err));
        if (fd >= 0) {
            (void)ioctl(fd, TIOCNXCL);
            ::close(fd);
        }
        return false;
    }

    ModemLines(fd, TIOCMBIS, TIOCM_DTR);
    if (handshake_.RtsControl != 2) // under RTS handshake the driver owns RTS
        ModemLines(fd, TIOCMBIC, TIOCM_RTS);
    (void)ioctl(fd, TIOCCBRK);

    if (backend_->closeEvent.load() < 0)
        backend_->closeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (backend_->closeEvent.load() < 0) {
        (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    }
    uint64_t drain = 0;
    while (::read(backend_->closeEvent.load(), &drain, sizeof drain) > 0) {
    }
    backend_->RxReset(readBufferSize_);
    backend_->fd.store(fd, std::memory_order_release);
    return true;
}

bool TCommPort::SerialClose()
{
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const int fd = backend_->fd.load();
    if (fd < 0)
        return false;
    SerialInterrupt();
    // A wait in progress sees the close event at once and releases the gate.
    std::lock_guard<std::mutex> gate(backend_->waitGate);
    DrainOutput(fd, CharTimeMicros());
    ModemLines(fd, TIOCMBIC, TIOCM_RTS);
    ModemLines(fd, TIOCMBIC, TIOCM_DTR);
    (void)ioctl(fd, TIOCNXCL); // exclusivity would otherwise outlive us on the device
    ::close(fd);
    backend_->fd.store(-1, std::memory_order_release);
    backend_->RxReset(0);
    return true;
}

bool TCommPort::SerialRead(Bytes &out, uint32_t count)
{
    ClearError();
    out.clear();
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const int fd = backend_->fd.load();
    if (fd < 0)
        return false;
    const uint32_t n = (count > 0 && count <= readBufferSize_) ? count : readBufferSize_;
    // Nothing queued completes at once with no bytes.
    if (backend_->RxEmpty() && backend_->Fill(fd) < 0) {
        SetError(static_cast<uint32_t>(errno), "Error in Read()");
        return false;
    }
    backend_->Take(out, n);
    return true;
}

size_t TCommPort::SerialTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst)
{
    if (!SerialIsOpen())
        return 0;
    Backend &b = *backend_;
    const size_t limit = (count > 0 && count <= readBufferSize_) ? count : readBufferSize_;
    // Takes from the buffer; the next look waits only when the device had nothing more.
    const auto take = [&] {
        if (lastError_.load(std::memory_order_relaxed) != 0)
            ClearError();
        const size_t n = b.Take(acc, limit);
        waitFirst = b.RxEmpty() && b.rxDrained;
        return n;
    };
    {
        std::lock_guard<std::mutex> g(lock_);
        const int fd = b.fd.load();
        if (fd < 0)
            return 0;
        if (!b.RxEmpty())
            return take();
        if (!waitFirst) {
            // Read first: the wait is needed only when nothing is there.
            const ssize_t r = b.Fill(fd);
            if (r > 0)
                return take();
            if (r < 0)
                SetError(static_cast<uint32_t>(errno), "Error in Read()");
            waitFirst = true;
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> gate(b.waitGate);
        const int fd = b.fd.load();
        if (fd < 0)
            return 0;
        const Wake w = AwaitLine(b.closeEvent.load(), fd, timeoutMs);
        if (w != Wake::Input) {
            const WaitFailure f = FailureOf(w);
            SetError(f.code, f.text);
            return 0;
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    const int fd = b.fd.load();
    if (fd < 0)
        return 0;
    const ssize_t r = b.Fill(fd);
    if (r < 0)
        SetError(static_cast<uint32_t>(errno), "Error in Read()");
    return r > 0 ? take() : 0;
}

bool TCommPort::SerialWrite(const Bytes &data)
{
    ClearError();
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    const int fd = backend_->fd.load();
    if (fd < 0)
        return false;
    if (data.size() > static_cast<size_t>(writeBufferSize_)) {
        SetError(1, "Error in WriteBufferSize");
        return false;
    }

    size_t total = 0;
    const uint32_t start = TickCount();
    bool failed = false;
    while (total < data.size() && !failed) {
        const ssize_t r = ::write(fd, data.data() + total, data.size() - total);
        if (r > 0) {
            total += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(static_cast<uint32_t>(errno), "Error in Write()");
            failed = true;
            break;
        }
        // Output queue full: wait until the driver takes more, bounded by the I/O time-out.
        const uint32_t elapsed = ElapsedMs(start, TickCount());
        if (elapsed >= ioTimeout_) {
            SetError(ETIMEDOUT, "Wait Timeout in Write()");
            failed = true;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(ioTimeout_ - elapsed, INT32_MAX)));
        if (pr < 0 && errno != EINTR) {
            SetError(static_cast<uint32_t>(errno), "Wait Failed in Write()");
            failed = true;
        } else if (pr > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
            SetError(EIO, "Error in Write()");
            failed = true;
        }
    }
    if (failed)
        return false;
    if (total != data.size()) {
        SetError(lastError_ ? lastError_.load() : 0,
                 lastError_ ? "Error writing data to port (overlapped)" : "Write timed out. (overlapped)");
        return false;
    }
    return true;
}

bool TCommPort::SerialPause(uint32_t ms)
{
    return SerialPauseMicros(uint64_t{ms} * 1000);
}

bool TCommPort::SerialPauseMicros(uint64_t us)
{
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> gate(backend_->waitGate);
    if (backend_->fd.load() < 0)
        return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(us);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()).count();
        if (left <= 0)
            return true;
        const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd p{backend_->closeEvent.load(), POLLIN, 0};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0)
            return false;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool TCommPort::SerialWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat)
{
    events = 0;
    stat = ComStat{};
    if (!SerialIsOpen())
        return false;
    std::lock_guard<std::mutex> gate(backend_->waitGate);
    const int fd = backend_->fd.load();
    if (fd < 0)
        return false;
    const auto status = [&] { return LineStatus(fd, backend_->buffered.load(std::memory_order_relaxed)); };
    if (backend_->buffered.load(std::memory_order_relaxed) > 0) {
        events = eventMask_ & kEvRxChar; // read from the device already, not taken yet
        stat = status();
        return true;
    }
    const Wake w = AwaitLine(backend_->closeEvent.load(), fd, timeoutMs);
    if (w == Wake::Input) {
        events = eventMask_ & kEvRxChar;
        stat = status();
        return true;
    }
    const WaitFailure f = FailureOf(w);
    SetError(f.code, f.text);
    stat = status();
    return false;
}

} // namespace sondrik
