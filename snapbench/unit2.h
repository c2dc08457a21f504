#pragma once
// Snapbench's main window: opens and closes the serial line of channel 0 without polling,
// shows the channel's status, and offers direct reads of the timer and counter rows.
#include "bench_form.h"

class TForm2 : public TBenchForm {
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

    // Operand rows 0 to 8: label, edit, "Direct Write" and "Direct Read".
    QLabel *RowLabel[9];
    QLineEdit *RowEdit[9];
    QPushButton *RowDirectWrite[9], *RowDirectRead[9];

public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button15Click();
    void Button17Click();
    void Button18Click();
    void Timer1Timer();

private:};
