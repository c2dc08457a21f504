#pragma once
// Pollbench's main window with Qt: the form of pollbench_form.h drawn by the Qt backend,
// with its controls at hand by name for the tests.
#include "bench_form.h"
#include "pollbench_form.h"

class TForm1 : public TBenchForm {
public:
    // `device`: the device field's initial text (the command line's "--device NAME").
    explicit TForm1(QWidget *parent = nullptr, std::string device = {});

    // Operand rows 0 to 6 (items 0 to 6).
    QLabel *RowLabel[7];
    QLineEdit *RowEdit[7];
    QPushButton *RowWrite[7], *RowRead[7], *RowWaitWrite[7], *RowWaitRead[7];

    // Page row.
    QLabel *Label11;
    QLineEdit *Edit10;
    QPushButton *Button19, *Button20, *Button21, *Button22;

    // Device field (empty: the port number's device).
    QLabel *Label14;
    QLineEdit *Edit11;
};
