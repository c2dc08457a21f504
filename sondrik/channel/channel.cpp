#include "channel/channel.h"

#include "platform/ticks.h"

#include <algorithm>

namespace sondrik {

TV5EV512::TV5EV512() = default;

TV5EV512::~TV5EV512()
{
    // Stop polling, close the port, free the items.
    CloseComm();
    ClearItems();
}

bool TV5EV512::SetComm(int32_t port, uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                       int32_t flowControl)
{
    if (Port.IsOpen())
        return false;
    // The channel keeps the values even when the port then refuses one of them.
    CommPort = port;
    BaudRate = baud;
    Parity = parity;
    DataBits = dataBits;
    StopBits = stopBits;
    FlowControl = flowControl;
    return Port.SetComm(static_cast<uint32_t>(port), baud, parity, dataBits, stopBits, flowControl);
}

bool TV5EV512::OpenComm()
{
    const uint32_t t0 = TickCount();
    bool opened = false;
    if (!IsPolling()) {
        std::lock_guard<std::mutex> g(PortLock);
        opened = Port.Open();
    }
    if (opened) {
        OnLine = false;
        ErrorCount = 0;
        ErrorCode = 0;
        LastErrorCode = 0;
        PollPage = -1;
        WaitEvent = true;
    }
    ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    return opened;
}

bool TV5EV512::CloseComm()
{
    StopPolling();
    bool closed;
    {
        std::lock_guard<std::mutex> g(PortLock);
        closed = Port.Close();
    }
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
    if (Port.IsOpen())
        return false;
    TimeOut = timeOut;
    TimeScan = timeScan;
    TimeReset = timeReset;
    AttemptsCom = attemptsCom;
    BlockCheck = blockCheck;
    PeripheryIO = peripheryIO;
    return Port.SetBuffers(kEvRxChar, static_cast<uint32_t>(std::max(timeOut, 0)), 2048, 1024);
}

} // namespace sondrik
