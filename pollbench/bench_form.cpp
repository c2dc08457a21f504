#include "bench_form.h"

TBenchForm::TBenchForm(std::unique_ptr<TBenchLogic> logic, QWidget *parent) : QtForm(std::move(logic), parent)
{
    Panel1 = Find<QLabel>("Panel1");
    Panel2 = Find<QLabel>("Panel2");
    Panel3 = Find<QLabel>("Panel3");
    Panel4 = Find<QLabel>("Panel4");
    Button1 = Find<QPushButton>("Button1");
    Button2 = Find<QPushButton>("Button2");
    Button3 = Find<QPushButton>("Button3");
    Button18 = Find<QPushButton>("Button18");
    Label8 = Find<QLabel>("Label8");
    Label9 = Find<QLabel>("Label9");
    Label10 = Find<QLabel>("Label10");
    Label12 = Find<QLabel>("Label12");
    Label13 = Find<QLabel>("Label13");
    Edit8 = Find<QLineEdit>("Edit8");
    Edit9 = Find<QLineEdit>("Edit9");
}
