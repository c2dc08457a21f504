#include "snapbench_form.h"

#include "number_text.h"

#include <sondrik.h>

#include <cstdint>

using namespace formkit;

namespace {

constexpr short Channel = 0;

// Row r: caption and the numbers of its label, edit, "Direct Write" and "Direct Read".
struct RowTable {
    const char *Caption;
    int Label, Edit, DirectWrite, DirectRead;
};
constexpr RowTable Rows[9] = {
    {"DB 10 - DW 0:", 1, 1, 4, 5},
    {"MB 0:", 3, 3, 8, 9},
    {"AB 0:", 4, 4, 10, 11},
    {"EB 0:", 5, 5, 12, 13},
    {"T 0 sec.:", 6, 6, 14, 15},
    {"Z 0:", 7, 7, 16, 17},
    {"MW 0:", 2, 2, 6, 7},
    {"AW 0:", 11, 10, 19, 20},
    {"EW 0:", 14, 11, 21, 22},
};

constexpr int TimerRow = 4;
constexpr int CounterRow = 5;

} // namespace

TSnapbenchForm::RowNames TSnapbenchForm::Row(int r)
{
    const RowTable &row = Rows[r];
    return {"Label" + std::to_string(row.Label), "Edit" + std::to_string(row.Edit),
            "Button" + std::to_string(row.DirectWrite), "Button" + std::to_string(row.DirectRead)};
}

TSnapbenchForm::TSnapbenchForm() : TBenchLogic("Form2", "Snapbench", "OpenComm", "CloseComm")
{
    for (int r = 0; r < 9; ++r) {
        const RowNames names = Row(r);
        const int top = 44 + 28 * r;
        AddLabel(names.label, 124, top + 4, 117, 21, Rows[r].Caption, Align::Right);
        AddEdit(names.edit, 248, top, 81, 25, "");
        AddButton(names.directWrite, 336, top, 77, 25, "Direct Write");
        AddButton(names.directRead, 416, top, 77, 25, "Direct Read");
    }

    // OpenComm: the same parameters and frame format as Pollbench's StartComm; polling is
    // not started.
    OnClick("Button2", [](FormView &view) { ConfigureAndOpen(view, Channel); });
    OnClick("Button3", [](FormView &) { RK512_CloseComm(Channel); });
    OnClick(Row(TimerRow).directRead, [](FormView &view) {
        const int value = RK512_GetValue(Channel, 5);
        view.SetText(Row(TimerRow).edit, SecondsText(RK512_S5TimeToTime(value)));
    });
    OnClick(Row(CounterRow).directRead, [](FormView &view) {
        const int value = RK512_GetValue(Channel, 6);
        view.SetText(Row(CounterRow).edit, std::to_string(static_cast<int16_t>(RK512_S5CountToCount(value))));
    });
}

void TSnapbenchForm::Destroying(FormView &)
{
    RK512_CloseComm(Channel);
}

void TSnapbenchForm::Tick(FormView &view)
{
    RefreshStatus(view, Channel, RK512_IsOpen(Channel) ? "COMM OPEN" : "COMM CLOSE");
}
