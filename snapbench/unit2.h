#pragma once
// Snapbench's main window with Qt: the form of snapbench_form.h drawn by the Qt backend,
// with its controls at hand by name for the tests.
#include "bench_form.h"
#include "snapbench_form.h"

class TForm2 : public TBenchForm {
public:
    explicit TForm2(QWidget *parent = nullptr);

    // Operand rows 0 to 8: label, edit, "Direct Write" and "Direct Read".
    QLabel *RowLabel[9];
    QLineEdit *RowEdit[9];
    QPushButton *RowDirectWrite[9], *RowDirectRead[9];
};
