#pragma once
// Snapbench's main window: opens and closes the serial line of channel 0 without polling,
// shows the channel's status, and offers direct reads of the timer and counter rows.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

    // Status and command column.
    QLabel *Panel1, *Panel2, *Panel3, *Panel4;
    QPushButton *Button1, *Button2, *Button3, *Button18;
    QLabel *Label8, *Label9, *Label10, *Label12, *Label13;
    QLineEdit *Edit8, *Edit9;
    QTimer *Timer1;

    // Operand rows 0 to 8: label, edit, "Direct Write" and "Direct Read".
    QLabel *RowLabel[9];
    QLineEdit *RowEdit[9];
    QPushButton *RowDirectWrite[9], *RowDirectRead[9];

    // How many times the status refresh assigned a panel caption.
    int CaptionAssignments() const { return captionAssignments_; }

public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button15Click();
    void Button17Click();
    void Button18Click();
    void Timer1Timer();

private:
    int captionAssignments_ = 0;
};
