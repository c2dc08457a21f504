#include "unit2.h"

#include "form_kit.h"

#include <sondrik.h>

#include <cstdint>

using namespace formkit;

namespace {

constexpr short Channel = 0;

// Row r: caption and the numbers of its label, edit, "Direct Write" and "Direct Read".
struct Row {
    const char *Caption;
    int Label, Edit, DirectWrite, DirectRead;
};
constexpr Row Rows[9] = {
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

QString Name(const char *prefix, int number)
{
    return QString::fromLatin1(prefix) + QString::number(number);
}

} // namespace

TForm2::TForm2(QWidget *parent) : QWidget(parent)
{
    SetUpWindow(this, QStringLiteral("Form2"), QStringLiteral("Snapbench"));

    Panel1 = MakePanel(this, "Panel1", 8, 8, 109, 21, QStringLiteral("OFF LINE"), true);
    Panel2 = MakePanel(this, "Panel2", 120, 8, 109, 21, QStringLiteral("Error: 0"), true);
    Button1 = MakeButton(this, "Button1", 8, 44, 105, 25, QStringLiteral("About"));
    Button2 = MakeButton(this, "Button2", 8, 72, 105, 25, QStringLiteral("OpenComm"));
    Button3 = MakeButton(this, "Button3", 8, 100, 105, 25, QStringLiteral("CloseComm"));
    Label10 = MakeLabel(this, "Label10", 8, 136, 105, 17, QStringLiteral("Elapsed Time"), Qt::AlignHCenter);
    Panel3 = MakePanel(this, "Panel3", 8, 160, 105, 21, QString(), false);
    Label12 = MakeLabel(this, "Label12", 8, 188, 105, 17, QStringLiteral("Error Count"), Qt::AlignHCenter);
    Panel4 = MakePanel(this, "Panel4", 8, 212, 105, 21, QString(), false);
    Label8 = MakeLabel(this, "Label8", 8, 312, 89, 21, QStringLiteral("CommPort:"), Qt::AlignRight);
    Edit8 = MakeEdit(this, "Edit8", 104, 308, 57, 25, QStringLiteral("1"));
    Label9 = MakeLabel(this, "Label9", 172, 312, 89, 21, QStringLiteral("BaudRate:"), Qt::AlignRight);
    Edit9 = MakeEdit(this, "Edit9", 268, 308, 77, 25, QStringLiteral("9600"));
    Label13 = MakeLabel(this, "Label13", 348, 312, 61, 17, QStringLiteral(", E, 8, 1"), Qt::AlignLeft);
    Button18 = MakeButton(this, "Button18", 540, 308, 65, 25, QStringLiteral("Exit"));

    for (int r = 0; r < 9; ++r) {
        const Row &row = Rows[r];
        const int top = 44 + 28 * r;
        RowLabel[r] = MakeLabel(this, Name("Label", row.Label), 124, top + 4, 117, 21,
                                QString::fromLatin1(row.Caption), Qt::AlignRight);
        RowEdit[r] = MakeEdit(this, Name("Edit", row.Edit), 248, top, 81, 25, QString());
        RowDirectWrite[r] = MakeButton(this, Name("Button", row.DirectWrite), 336, top, 77, 25,
                                       QStringLiteral("Direct Write"));
        RowDirectRead[r] = MakeButton(this, Name("Button", row.DirectRead), 416, top, 77, 25,
                                      QStringLiteral("Direct Read"));
    }

    Timer1 = MakeTimer(this, "Timer1", 200);
    connect(Timer1, &QTimer::timeout, this, &TForm2::Timer1Timer);
    ConnectHandlers(this);
    Timer1->start();
}

TForm2::~TForm2()
{
    Timer1->stop();
    RK512_CloseComm(Channel);
}

void TForm2::Button1Click()
{
    RK512_AboutBox();
}

void TForm2::Button2Click()
{
    // The same parameters and frame format as Pollbench's StartComm; polling is not started.
    RK512_SetParam(Channel, 1000, 10, 5000, 3, true, false);
    const int baudRate = ReadInteger(Edit9->text());
    const int commPort = ReadInteger(Edit8->text());
    RK512_SetComm(Channel, static_cast<short>(commPort), static_cast<uint32_t>(baudRate), 2, 8, 0, 0);
    RK512_OpenComm(Channel);
}

void TForm2::Button3Click()
{
    RK512_CloseComm(Channel);
}

void TForm2::Button15Click()
{
    const int value = RK512_GetValue(Channel, 5);
    RowEdit[TimerRow]->setText(FormatSeconds(RK512_S5TimeToTime(value)));
}

void TForm2::Button17Click()
{
    const int value = RK512_GetValue(Channel, 6);
    RowEdit[CounterRow]->setText(QString::number(static_cast<int16_t>(RK512_S5CountToCount(value))));
}

void TForm2::Button18Click()
{
    close();
}

void TForm2::Timer1Timer()
{
    captionAssignments_ += SetCaptionIfChanged(Panel1, RK512_IsOpen(Channel) ? QStringLiteral("COMM OPEN")
                                                                             : QStringLiteral("COMM CLOSE"));
    captionAssignments_ += SetCaptionIfChanged(Panel2, QStringLiteral("Error: %1").arg(RK512_ErrorCode(Channel)));
    captionAssignments_ += SetCaptionIfChanged(Panel3, QStringLiteral("%1 ms").arg(RK512_ElapsedTime(Channel)));
    captionAssignments_ += SetCaptionIfChanged(Panel4, QString::number(RK512_ErrorCount(Channel)));
}
