#include "unit2.h"

namespace {

template <typename T>
T *Find(QWidget *form, const std::string &name)
{
    return form->findChild<T *>(QString::fromStdString(name), Qt::FindDirectChildrenOnly);
}

} // namespace

TForm2::TForm2(QWidget *parent) : QtForm(std::make_unique<TSnapbenchForm>(), parent)
{
    Panel1 = Find<QLabel>(this, "Panel1");
    Panel2 = Find<QLabel>(this, "Panel2");
    Panel3 = Find<QLabel>(this, "Panel3");
    Panel4 = Find<QLabel>(this, "Panel4");
    Button1 = Find<QPushButton>(this, "Button1");
    Button2 = Find<QPushButton>(this, "Button2");
    Button3 = Find<QPushButton>(this, "Button3");
    Button18 = Find<QPushButton>(this, "Button18");
    Label8 = Find<QLabel>(this, "Label8");
    Label9 = Find<QLabel>(this, "Label9");
    Label10 = Find<QLabel>(this, "Label10");
    Label12 = Find<QLabel>(this, "Label12");
    Label13 = Find<QLabel>(this, "Label13");
    Edit8 = Find<QLineEdit>(this, "Edit8");
    Edit9 = Find<QLineEdit>(this, "Edit9");
    for (int r = 0; r < 9; ++r) {
        const TSnapbenchForm::RowNames names = TSnapbenchForm::Row(r);
        RowLabel[r] = Find<QLabel>(this, names.label);
        RowEdit[r] = Find<QLineEdit>(this, names.edit);
        RowDirectWrite[r] = Find<QPushButton>(this, names.directWrite);
        RowDirectRead[r] = Find<QPushButton>(this, names.directRead);
    }
}
