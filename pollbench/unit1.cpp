#include "unit1.h"

namespace {

template <typename T>
T *Find(QWidget *form, const QString &name)
{
    return form->findChild<T *>(name, Qt::FindDirectChildrenOnly);
}

QString Name(const char *prefix, int number)
{
    return QString::fromLatin1(prefix) + QString::number(number);
}

} // namespace

TForm1::TForm1(QWidget *parent) : QtForm(std::make_unique<TPollbenchForm>(), parent)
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
    for (int k = 0; k < 7; ++k) {
        RowLabel[k] = Find<QLabel>(this, Name("Label", k + 1));
        RowEdit[k] = Find<QLineEdit>(this, Name("Edit", k + 1));
        RowWrite[k] = Find<QPushButton>(this, Name("Button", 4 + 2 * k));
        RowRead[k] = Find<QPushButton>(this, Name("Button", 5 + 2 * k));
        RowWaitWrite[k] = Find<QPushButton>(this, Name("Button", 23 + 2 * k));
        RowWaitRead[k] = Find<QPushButton>(this, Name("Button", 24 + 2 * k));
    }
    Label11 = Find<QLabel>(this, "Label11");
    Edit10 = Find<QLineEdit>(this, "Edit10");
    Button19 = Find<QPushButton>(this, "Button19");
    Button20 = Find<QPushButton>(this, "Button20");
    Button21 = Find<QPushButton>(this, "Button21");
    Button22 = Find<QPushButton>(this, "Button22");
}
