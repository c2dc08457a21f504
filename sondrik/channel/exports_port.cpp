// Serial port settings and state.
#include "channel/export_guard.h"
#include "channel/text_out.h"
#include "protocol/error_codes.h"

using namespace sondrik;

static_assert(kOpenFailed == RK512_ERROR_OPEN_FAILED);

RK512_API(bool) RK512_SetComm(short Channel, short CommPort, uint32_t BaudRate, uint8_t Parity, uint8_t DataBits,
                              uint8_t StopBits, short FlowControl)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        return c.SetComm(CommPort, BaudRate, Parity, DataBits, StopBits, FlowControl);
    });
}

RK512_API(bool) RK512_SetCommSetting(short Channel, CommSetting Setting)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        return c.SetComm(Setting.CommPort, Setting.BaudRate, static_cast<uint8_t>(Setting.Parity & 0xFF),
                         static_cast<uint8_t>(Setting.DataBits & 0xFF), static_cast<uint8_t>(Setting.StopBits & 0xFF),
                         Setting.FlowControl);
    });
}

RK512_API(bool) RK512_GetCommSetting(short Channel, CommSetting *Setting)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) {
        if (!Setting)
            return false;
        CommSetting s{};
        s.CommPort = static_cast<int16_t>(c.CommPort);
        s.BaudRate = c.BaudRate;
        s.Parity = c.Parity;
        s.DataBits = c.DataBits;
        s.StopBits = c.StopBits;
        s.FlowControl = static_cast<int16_t>(c.FlowControl);
        *Setting = s;
        return true;
    });
}

RK512_API(bool) RK512_OpenComm(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.OpenComm(); });
}

RK512_API(bool) RK512_CloseComm(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.CloseComm(); });
}

RK512_API(bool) RK512_IsOpen(short Channel)
{
    return Guarded(Channel, false, [](TV5EV512 &c) { return c.LineOpen(); });
}

RK512_API(bool) RK512_SetCommDevice(short Channel, const char *Device)
{
    return Guarded(Channel, false,
                   [&](TV5EV512 &c) { return c.WhileIdle([&] { return c.Port.SetDevice(Device ? Device : ""); }); });
}

RK512_API(bool) RK512_SetTelegramDataLimit(short Channel, short MaxBytes)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return c.SetTelegramDataLimit(MaxBytes); });
}

RK512_API(short) RK512_GetTelegramDataLimit(short Channel)
{
    return Guarded(Channel, static_cast<short>(-1),
                   [](TV5EV512 &c) { return static_cast<short>(c.TelegramDataLimit); });
}

RK512_API(int) RK512_GetPortErrorText(short Channel, char *Buffer, int Size)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return PutText(c.OpenFailureText(), Buffer, Size); });
}
