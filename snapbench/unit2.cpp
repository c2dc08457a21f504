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

TForm2::TForm2(QWidget *parent)
    : TBenchForm(parent, QStringLiteral("Form2"), QStringLiteral("Snapbench"), QStringLiteral("OpenComm"),
                 QStringLiteral("CloseComm"))
{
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
    ShowAboutBox();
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
    RefreshStatus(Channel, RK512_IsOpen(Channel) ? QStringLiteral("COMM OPEN") : QStringLiteral("COMM CLOSE"));
}
