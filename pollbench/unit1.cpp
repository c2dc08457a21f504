#include "unit1.h"

namespace {

std::string Name(const char *prefix, int number)
{
    return prefix + std::to_string(number);
}

} // namespace

TForm1::TForm1(QWidget *parent, std::string device)
    : TBenchForm(std::make_unique<TPollbenchForm>(std::move(device)), parent)
{
    for (int k = 0; k < 7; ++k) {
        RowLabel[k] = Find<QLabel>(Name("Label", k + 1));
        RowEdit[k] = Find<QLineEdit>(TPollbenchForm::RowEdit(k));
        RowWrite[k] = Find<QPushButton>(Name("Button", 4 + 2 * k));
        RowRead[k] = Find<QPushButton>(Name("Button", 5 + 2 * k));
        RowWaitWrite[k] = Find<QPushButton>(Name("Button", 23 + 2 * k));
        RowWaitRead[k] = Find<QPushButton>(Name("Button", 24 + 2 * k));
    }
    Label11 = Find<QLabel>("Label11");
    Edit10 = Find<QLineEdit>("Edit10");
    Button19 = Find<QPushButton>("Button19");
    Button20 = Find<QPushButton>("Button20");
    Button21 = Find<QPushButton>("Button21");
    Button22 = Find<QPushButton>("Button22");
    Label14 = Find<QLabel>("Label14");
    Edit11 = Find<QLineEdit>(TPollbenchForm::DeviceEdit);
}
