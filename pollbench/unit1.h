#pragma once
// Pollbench's main window: seven operands of channel 0 polled by the library, their
// values, the active page and the blocking waits, and the channel's status panels.
#include "bench_form.h"

class TForm1 : public TBenchForm {
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Operand rows 0 to 6 (items 0 to 6).
    QLabel *RowLabel[7];
    QLineEdit *RowEdit[7];
    QPushButton *RowWrite[7], *RowRead[7], *RowWaitWrite[7], *RowWaitRead[7];

    // Page row.
    QLabel *Label11;
    QLineEdit *Edit10;
    QPushButton *Button19, *Button20, *Button21, *Button22;

public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button18Click();
    void Button19Click();
    void Button20Click();
    void Button21Click();
    void Button22Click();
    void Timer1Timer();

    // Row k "Write", "Read", "Wait Write" and "Wait Read".
    void Button4Click() { WriteRow(0); }
    void Button5Click() { ReadRow(0); }
    void Button23Click() { WaitWriteRow(0); }
    void Button24Click() { WaitReadRow(0); }
    void Button6Click() { WriteRow(1); }
    void Button7Click() { ReadRow(1); }
    void Button25Click() { WaitWriteRow(1); }
    void Button26Click() { WaitReadRow(1); }
    void Button8Click() { WriteRow(2); }
    void Button9Click() { ReadRow(2); }
    void Button27Click() { WaitWriteRow(2); }
    void Button28Click() { WaitReadRow(2); }
    void Button10Click() { WriteRow(3); }
    void Button11Click() { ReadRow(3); }
    void Button29Click() { WaitWriteRow(3); }
    void Button30Click() { WaitReadRow(3); }
    void Button12Click() { WriteRow(4); }
    void Button13Click() { ReadRow(4); }
    void Button31Click() { WaitWriteRow(4); }
    void Button32Click() { WaitReadRow(4); }
    void Button14Click() { WriteRow(5); }
    void Button15Click() { ReadRow(5); }
    void Button33Click() { WaitWriteRow(5); }
    void Button34Click() { WaitReadRow(5); }
    void Button16Click() { WriteRow(6); }
    void Button17Click() { ReadRow(6); }
    void Button35Click() { WaitWriteRow(6); }
    void Button36Click() { WaitReadRow(6); }

private:
    // The value that "Write" and "Wait Write" of row k hand to the library.
    int RowValue(int row) const;
    // The text that "Read" and "Wait Read" of row k show for a value.
    static QString RowText(int row, int value);

    void WriteRow(int row);
    void ReadRow(int row);
    void WaitWriteRow(int row);
    void WaitReadRow(int row);
};
