#include "unit1.h"

#include "form_kit.h"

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

QString Name(const char *prefix, int number)
{
    return QString::fromLatin1(prefix) + QString::number(number);
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : TBenchForm(parent, QStringLiteral("Form1"), QStringLiteral("Pollbench"), QStringLiteral("StartComm"),
                 QStringLiteral("StopComm"))
{
    for (int k = 0; k < 7; ++k) {
        const int top = 44 + 28 * k;
        RowLabel[k] = MakeLabel(this, Name("Label", k + 1), 124, top + 4, 117, 21,
                                QString::fromLatin1(Operands[k].Caption), Qt::AlignRight);
        RowEdit[k] = MakeEdit(this, Name("Edit", k + 1), 248, top, 81, 25, QString());
        RowWrite[k] = MakeButton(this, Name("Button", 4 + 2 * k), 336, top, 65, 25, QStringLiteral("Write"));
        RowRead[k] = MakeButton(this, Name("Button", 5 + 2 * k), 404, top, 65, 25, QStringLiteral("Read"));
        RowWaitWrite[k] = MakeButton(this, Name("Button", 23 + 2 * k), 472, top, 65, 25, QStringLiteral("Wait Write"));
        RowWaitRead[k] = MakeButton(this, Name("Button", 24 + 2 * k), 540, top, 65, 25, QStringLiteral("Wait Read"));
    }

    Label11 = MakeLabel(this, "Label11", 124, 244, 117, 21, QStringLiteral("Active Page:"), Qt::AlignRight);
    Edit10 = MakeEdit(this, "Edit10", 248, 240, 81, 25, QStringLiteral("0"));
    Button19 = MakeButton(this, "Button19", 336, 240, 65, 25, QStringLiteral("Write"));
    Button20 = MakeButton(this, "Button20", 404, 240, 65, 25, QStringLiteral("Read"));
    Button21 = MakeButton(this, "Button21", 168, 272, 121, 25, QStringLiteral("Wait Page Read"));
    Button22 = MakeButton(this, "Button22", 292, 272, 121, 25, QStringLiteral("Wait Page Write"));

    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    ConnectHandlers(this);

    // The item table is accepted only while the port is closed and polling is off, as it
    // is at this point.
    RK512_ClearItems(Channel);
    for (const Operand &o : Operands)
        RK512_AddItem(Channel, o.Page, o.Type, o.NumDB, o.NumDW, o.ReadMode);

    Timer1->start();
}

TForm1::~TForm1()
{
    Timer1->stop();
    RK512_StopPolling(Channel);
    RK512_CloseComm(Channel);
}

int TForm1::RowValue(int row) const
{
    const QString text = RowEdit[row]->text();
    switch (row) {
    case TimerRow:
        return RK512_TimeToS5Time(ReadFloat(text));
    case CounterRow:
        return RK512_CountToS5Count(ReadInteger(text));
    default:
        return ReadInteger(text);
    }
}

QString TForm1::RowText(int row, int value)
{
    switch (row) {
    case TimerRow:
        return FormatSeconds(RK512_S5TimeToTime(value));
    case CounterRow:
        return QString::number(static_cast<int16_t>(RK512_S5CountToCount(value)));
    default:
        return QString::number(value);
    }
}

void TForm1::WriteRow(int row)
{
    RK512_SetValue(Channel, static_cast<short>(row), RowValue(row));
}

void TForm1::ReadRow(int row)
{
    RowEdit[row]->setText(RowText(row, RK512_GetValue(Channel, static_cast<short>(row))));
}

void TForm1::WaitWriteRow(int row)
{
    const bool written = RK512_WaitWriteValue(Channel, static_cast<short>(row), RowValue(row), ValueWaitMs);
    ShowDebugMessage(written ? QStringLiteral("Write OK!") : QStringLiteral("Write TimeOut!"));
}

void TForm1::WaitReadRow(int row)
{
    const int value = RK512_WaitReadValue(Channel, static_cast<short>(row), ValueWaitMs);
    if (value <= -1) {
        ShowDebugMessage(QStringLiteral("Read TimeOut!"));
        return;
    }
    RowEdit[row]->setText(RowText(row, value));
    ShowDebugMessage(QStringLiteral("Read OK!"));
}

void TForm1::Button1Click()
{
    ShowAboutBox();
}

void TForm1::Button2Click()
{
    RK512_SetParam(Channel, 1000, 10, 5000, 3, true, false);
    const int baudRate = ReadInteger(Edit9->text());
    const int commPort = ReadInteger(Edit8->text());
    RK512_SetComm(Channel, static_cast<short>(commPort), static_cast<uint32_t>(baudRate), 2, 8, 0, 0);
    RK512_OpenComm(Channel);
    RK512_StartPolling(Channel);
}

void TForm1::Button3Click()
{
    RK512_StopPolling(Channel);
    RK512_CloseComm(Channel);
}

void TForm1::Button18Click()
{
    close();
}

void TForm1::Button19Click()
{
    RK512_SetActivePage(Channel, static_cast<short>(ReadInteger(Edit10->text())));
}

void TForm1::Button20Click()
{
    Edit10->setText(QString::number(static_cast<int16_t>(RK512_GetActivePage(Channel))));
}

void TForm1::Button21Click()
{
    const bool read = RK512_WaitPageRead(Channel, PageWaitMs);
    ShowDebugMessage(read ? QStringLiteral("Read OK!") : QStringLiteral("Read TimeOut!"));
}

void TForm1::Button22Click()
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
    ShowDebugMessage(written ? QStringLiteral("Write OK!") : QStringLiteral("Write TimeOut!"));
}

void TForm1::Timer1Timer()
{
    // Each text is compared and assigned before the next library call.
    RefreshStatus(Channel, RK512_IsOnLine(Channel) ? QStringLiteral("ON LINE") : QStringLiteral("OFF LINE"));
}
