#include "pollbench_form.h"

#include "number_text.h"

#include <sondrik.h>

#include <cstdint>

using namespace formkit;

namespace {

constexpr short Channel = 0;

// The seven operands, in the order that gives them the item indices 0 to 6.
struct Operand {
    short Page, Type, NumDB, NumDW, ReadMode;
    const char *Caption;
};
constexpr Operand Operands[7] = {
    {0, RK512_AREA_DW, 10, 0, 2, "DB10 DW0 (pg. 0):"},
    {0, RK512_AREA_DW, 11, 0, 2, "DB11 DW0 (pg. 0):"},
    {0, RK512_AREA_MB, 0, 0, 2, "MB0 (pg. 0):"},
    {1, RK512_AREA_AB, 0, 0, 2, "AB0 (pg. 1):"},
    {1, RK512_AREA_EB, 0, 0, 2, "EB0 (pg. 1):"},
    {2, RK512_AREA_T, 0, 0, 2, "T0 sec. (pg. 2):"},
    {2, RK512_AREA_Z, 0, 0, 2, "Z0 (pg. 2):"},
};

constexpr int TimerRow = 5;
constexpr int CounterRow = 6;

constexpr uint32_t ValueWaitMs = 1000;
constexpr uint32_t PageWaitMs = 2000;

std::string Name(const char *prefix, int number)
{
    return prefix + std::to_string(number);
}

} // namespace

TPollbenchForm::TPollbenchForm(std::string device)
    : TBenchLogic("Form1", "Pollbench", "StartComm", "StopComm"), deviceFromField_(!device.empty())
{
    for (int k = 0; k < 7; ++k) {
        const int top = 44 + 28 * k;
        AddLabel(Name("Label", k + 1), 124, top + 4, 117, 21, Operands[k].Caption, Align::Right);
        AddEdit(RowEdit(k), 248, top, 81, 25, "");
        AddButton(Name("Button", 4 + 2 * k), 336, top, 65, 25, "Write");
        AddButton(Name("Button", 5 + 2 * k), 404, top, 65, 25, "Read");
        AddButton(Name("Button", 23 + 2 * k), 472, top, 65, 25, "Wait Write");
        AddButton(Name("Button", 24 + 2 * k), 540, top, 65, 25, "Wait Read");
        OnClick(Name("Button", 4 + 2 * k), [k](FormView &view) { WriteRow(view, k); });
        OnClick(Name("Button", 5 + 2 * k), [k](FormView &view) { ReadRow(view, k); });
        OnClick(Name("Button", 23 + 2 * k), [k](FormView &view) { WaitWriteRow(view, k); });
        OnClick(Name("Button", 24 + 2 * k), [k](FormView &view) { WaitReadRow(view, k); });
    }

    AddLabel("Label11", 124, 244, 117, 21, "Active Page:", Align::Right);
    AddEdit("Edit10", 248, 240, 81, 25, "0");
    AddButton("Button19", 336, 240, 65, 25, "Write");
    AddButton("Button20", 404, 240, 65, 25, "Read");
    AddButton("Button21", 168, 272, 121, 25, "Wait Page Read");
    AddButton("Button22", 292, 272, 121, 25, "Wait Page Write");

    // The device field, above the port number it stands in for.
    AddLabel("Label14", 8, 248, 153, 17, "Device", Align::Centre);
    AddEdit(DeviceEdit, 8, 272, 153, 25, std::move(device));

    OnClick("Button2", [this](FormView &view) { StartComm(view); });
    OnClick("Button3", StopComm);
    OnClick("Button19", WritePage);
    OnClick("Button20", ReadPage);
    OnClick("Button21", WaitPageRead);
    OnClick("Button22", WaitPageWrite);
}

std::string TPollbenchForm::RowEdit(int row)
{
    return Name("Edit", row + 1);
}

void TPollbenchForm::Created(FormView &)
{
    // The item table is accepted only while the port is closed and polling is off, as it
    // is at this point.
    RK512_ClearItems(Channel);
    for (const Operand &o : Operands)
        RK512_AddItem(Channel, o.Page, o.Type, o.NumDB, o.NumDW, o.ReadMode);
}

void TPollbenchForm::Destroying(FormView &)
{
    RK512_StopPolling(Channel);
    RK512_CloseComm(Channel);
}

void TPollbenchForm::Tick(FormView &view)
{
    // Each text is compared and assigned before the next library call.
    RefreshStatus(view, Channel, RK512_IsOnLine(Channel) ? "ON LINE" : "OFF LINE");
}

int TPollbenchForm::RowValue(FormView &view, int row)
{
    const std::string text = view.Text(RowEdit(row));
    switch (row) {
    case TimerRow:
        return RK512_TimeToS5Time(ReadFloat(text));
    case CounterRow:
        return RK512_CountToS5Count(ReadInteger(text));
    default:
        return ReadInteger(text);
    }
}

std::string TPollbenchForm::RowText(int row, int value)
{
    switch (row) {
    case TimerRow:
        return SecondsText(RK512_S5TimeToTime(value));
    case CounterRow:
        return std::to_string(static_cast<int16_t>(RK512_S5CountToCount(value)));
    default:
        return std::to_string(value);
    }
}

void TPollbenchForm::WriteRow(FormView &view, int row)
{
    RK512_SetValue(Channel, static_cast<short>(row), RowValue(view, row));
}

void TPollbenchForm::ReadRow(FormView &view, int row)
{
    view.SetText(RowEdit(row), RowText(row, RK512_GetValue(Channel, static_cast<short>(row))));
}

void TPollbenchForm::WaitWriteRow(FormView &view, int row)
{
    const bool written = RK512_WaitWriteValue(Channel, static_cast<short>(row), RowValue(view, row), ValueWaitMs);
    view.ShowMessage(written ? "Write OK!" : "Write TimeOut!");
}

void TPollbenchForm::WaitReadRow(FormView &view, int row)
{
    const int value = RK512_WaitReadValue(Channel, static_cast<short>(row), ValueWaitMs);
    if (value <= -1) {
        view.ShowMessage("Read TimeOut!");
        return;
    }
    view.SetText(RowEdit(row), RowText(row, value));
    view.ShowMessage("Read OK!");
}

void TPollbenchForm::StartComm(FormView &view)
{
    Configure(view, Channel);
    ApplyDevice(view);
    RK512_OpenComm(Channel);
    RK512_StartPolling(Channel);
}

void TPollbenchForm::ApplyDevice(FormView &view)
{
    const std::string device = view.Text(DeviceEdit);
    if (!device.empty()) {
        // Refused while the port is open, as the settings are: the device stays as it was.
        if (RK512_SetCommDevice(Channel, device.c_str()))
            deviceFromField_ = true;
    } else if (deviceFromField_ && RK512_SetCommDevice(Channel, nullptr)) {
        deviceFromField_ = false;
    }
    // The error panel names the reason why a device of the field did not open; the port
    // number's device keeps the error code's general text.
    ShowPortReason(deviceFromField_);
}

void TPollbenchForm::StopComm(FormView &)
{
    RK512_StopPolling(Channel);
    RK512_CloseComm(Channel);
}

void TPollbenchForm::WritePage(FormView &view)
{
    RK512_SetActivePage(Channel, static_cast<short>(ReadInteger(view.Text("Edit10"))));
}

void TPollbenchForm::ReadPage(FormView &view)
{
    view.SetText("Edit10", std::to_string(static_cast<int16_t>(RK512_GetActivePage(Channel))));
}

void TPollbenchForm::WaitPageRead(FormView &view)
{
    const bool read = RK512_WaitPageRead(Channel, PageWaitMs);
    view.ShowMessage(read ? "Read OK!" : "Read TimeOut!");
}

void TPollbenchForm::WaitPageWrite(FormView &view)
{
    // Items 0 to 2 lie on page 0, which is polled with every page, so they are written for
    // every known page, followed by the items of the page itself.
    const int16_t page = static_cast<int16_t>(RK512_GetActivePage(Channel));
    if (page >= 0 && page <= 2) {
        RK512_SetValue(Channel, 0, 1);
        RK512_SetValue(Channel, 1, 2);
        RK512_SetValue(Channel, 2, 3);
    }
    if (page == 1) {
        RK512_SetValue(Channel, 3, 4);
        RK512_SetValue(Channel, 4, 5);
    } else if (page == 2) {
        RK512_SetValue(Channel, 5, RK512_TimeToS5Time(6.0));
        RK512_SetValue(Channel, 6, RK512_CountToS5Count(7));
    }
    const bool written = RK512_WaitPageWrite(Channel, PageWaitMs);
    view.ShowMessage(written ? "Write OK!" : "Write TimeOut!");
}
