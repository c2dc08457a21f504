#include "unit2.h"

TForm2::TForm2(QWidget *parent) : TBenchForm(std::make_unique<TSnapbenchForm>(), parent)
{
    for (int r = 0; r < 9; ++r) {
        const TSnapbenchForm::RowNames names = TSnapbenchForm::Row(r);
        RowLabel[r] = Find<QLabel>(names.label);
        RowEdit[r] = Find<QLineEdit>(names.edit);
        RowDirectWrite[r] = Find<QPushButton>(names.directWrite);
        RowDirectRead[r] = Find<QPushButton>(names.directRead);
    }
}
