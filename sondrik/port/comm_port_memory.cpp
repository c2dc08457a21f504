// Memory backend of TCommPort, for tests and fuzz targets: the line is a MemoryLine a test
// registered (port/memory_line.h). Its waits never block: they end at once, as input or as
// a time-out with the line's clock moved on.
#include "port/comm_port.h"
#include "port/memory_line.h"
#include "platform/ticks.h"

#include <system_error>

namespace sondrik {

namespace {

constexpr uint32_t kTimedOut = static_cast<uint32_t>(std::errc::timed_out);

} // namespace

// The caller gets shared ownership, so the line stays alive during its operation even if an open
// replaces memLine_ meanwhile.
std::shared_ptr<MemoryLine> TCommPort::MemLine() const
{
    std::lock_guard<std::mutex> g(memLock_);
    return memLine_;
}

bool TCommPort::MemOpen(const std::string &device)
{
    std::shared_ptr<MemoryLine> line = FindMemoryLine(device);
    {
        std::lock_guard<std::mutex> g(memLock_);
        // Stored even when nothing was found: this lets go of an earlier line, so that Now()
        // returns to the system clock for a real device.
        memLine_ = line;
    }
    if (!line)
        return false;
    memOpen_.store(true, std::memory_order_release);
    return true;
}

bool TCommPort::MemClose()
{
    // The exchange makes sure that of two closes at the same time just one returns true.
    return memOpen_.exchange(false);
}

bool TCommPort::MemRead(Bytes &out, uint32_t count)
{
    ClearError();
    out.clear();
    const std::shared_ptr<MemoryLine> line = MemLine();
    if (!MemIsOpen() || !line)
        return false;
    // A count of 0 or above the read buffer size stands for the whole size: with 1024, a count of
    // 2000 asks for 1024.
    line->Take(out, (count > 0 && count <= readBufferSize_) ? count : readBufferSize_);
    return true;
}

bool TCommPort::MemWrite(const Bytes &data)
{
    ClearError();
    const std::shared_ptr<MemoryLine> line = MemLine();
    if (!MemIsOpen() || !line)
        return false;
    line->Write(data);
    return true;
}

bool TCommPort::MemWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat)
{
    events = 0;
    stat = ComStat{};
    const std::shared_ptr<MemoryLine> line = MemLine();
    if (!MemIsOpen() || !line)
        return false;
    // Comes before the look for input, so an interrupted port reports the cancel even when bytes
    // are waiting.
    if (memInterrupted_.load()) {
        SetError(static_cast<uint32_t>(std::errc::operation_canceled), "Close Comm WaitEvents()");
        return false;
    }
    if (!line->AwaitInput(uint64_t{timeoutMs} * 1000)) {
        SetError(kTimedOut, "Wait Timeout in WaitEvents()");
        return false;
    }
    // With a mask that lacks the bit the call still succeeds, but with no events.
    events = eventMask_ & kEvRxChar;
    stat.InQueue = static_cast<uint32_t>(std::min<size_t>(line->Available(), UINT32_MAX));
    return true;
}

size_t TCommPort::MemTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst)
{
    const std::shared_ptr<MemoryLine> line = MemLine();
    if (!MemIsOpen() || !line)
        return 0;
    const size_t limit = (count > 0 && count <= readBufferSize_) ? count : readBufferSize_;
    // Input already there is taken whatever waitFirst and the interrupt flag say; they matter just
    // for an empty line.
    if (line->Available() == 0) {
        if (!waitFirst) {
            waitFirst = true; // nothing there: the next look waits
            return 0;
        }
        if (memInterrupted_.load())
            return 0;
        if (!line->AwaitInput(uint64_t{timeoutMs} * 1000)) {
            SetError(kTimedOut, "Wait Timeout in WaitEvents()");
            return 0;
        }
    }
    // Spares the text lock when no error is left over.
    if (lastError_.load(std::memory_order_relaxed) != 0)
        ClearError();
    const size_t got = line->Take(acc, limit);
    // With 10 bytes waiting and a limit of 4, the looks take 4, 4 and 2, and only the last sets
    // waitFirst.
    waitFirst = line->Available() == 0;
    return got;
}

bool TCommPort::MemPauseMicros(uint64_t us)
{
    const std::shared_ptr<MemoryLine> line = MemLine();
    if (!MemIsOpen() || !line || memInterrupted_.load())
        return false;
    line->Pass(us);
    return true;
}

uint32_t TCommPort::Now() const
{
    const std::shared_ptr<MemoryLine> line = MemLine();
    // Goes by the attached line, not by MemIsOpen, so the clock does not jump between a close and
    // the next open.
    return line ? line->NowMs() : TickCount();
}

bool TCommPort::PassVirtually(uint32_t ms)
{
    // Unlike MemPauseMicros, this also moves the clock while the port is closed or interrupted.
    const std::shared_ptr<MemoryLine> line = MemLine();
    if (!line)
        return false;
    line->Pass(uint64_t{ms} * 1000);
    return true;
}

} // namespace sondrik
