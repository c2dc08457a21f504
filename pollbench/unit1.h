#pragma once
// Pollbench's main window with Qt: the form of pollbench_form.h drawn by the Qt backend,
// with its controls at hand by name for the tests.
#include "pollbench_form.h"
#include "qt_form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class TForm1 : public formkit::QtForm {
public:
    explicit TForm1(QWidget *parent = nullptr);

    // Status and command column.
    QLabel *Panel1, *Panel2, *Panel3, *Panel4;
    QPushButton *Button1, *Button2, *Button3, *Button18;
    QLabel *Label8, *Label9, *Label10, *Label12, *Label13;
    QLineEdit *Edit8, *Edit9;

    // Operand rows 0 to 6 (items 0 to 6).
    QLabel *RowLabel[7];
    QLineEdit *RowEdit[7];
    QPushButton *RowWrite[7], *RowRead[7], *RowWaitWrite[7], *RowWaitRead[7];

    // Page row.
    QLabel *Label11;
    QLineEdit *Edit10;
    QPushButton *Button19, *Button20, *Button21, *Button22;

    void Timer1Timer() { Tick(); }
    int CaptionAssignments() const { return static_cast<const TBenchForm &>(Logic()).CaptionAssignments(); }
};
