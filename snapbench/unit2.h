#pragma once
// Snapbench's main window with Qt: the form of snapbench_form.h drawn by the Qt backend,
// with its controls at hand by name for the tests.
#include "qt_form.h"
#include "snapbench_form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class TForm2 : public formkit::QtForm {
public:
    explicit TForm2(QWidget *parent = nullptr);

    // Status and command column.
    QLabel *Panel1, *Panel2, *Panel3, *Panel4;
    QPushButton *Button1, *Button2, *Button3, *Button18;
    QLabel *Label8, *Label9, *Label10, *Label12, *Label13;
    QLineEdit *Edit8, *Edit9;

    // Operand rows 0 to 8: label, edit, "Direct Write" and "Direct Read".
    QLabel *RowLabel[9];
    QLineEdit *RowEdit[9];
    QPushButton *RowDirectWrite[9], *RowDirectRead[9];

    void Timer1Timer() { Tick(); }
    int CaptionAssignments() const { return static_cast<const TBenchForm &>(Logic()).CaptionAssignments(); }
};
