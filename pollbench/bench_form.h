#pragma once
// The part both test programs' windows share: the status panels, the About / open / close
// buttons, the port and baud rate edits, Exit, and the 200 ms status refresh.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <thread>

class TBenchForm : public QWidget {
    Q_OBJECT

public:
    // Status and command column.
    QLabel *Panel1, *Panel2, *Panel3, *Panel4;
    QPushButton *Button1, *Button2, *Button3, *Button18;
    QLabel *Label8, *Label9, *Label10, *Label12, *Label13;
    QLineEdit *Edit8, *Edit9;
    QTimer *Timer1; // created stopped: the window starts it once it is complete

    ~TBenchForm() override;

    // True while the About box started from this window is open.
    bool AboutOpen() const { return about_ && about_->running; }

    // How many times the status refresh assigned a panel caption.
    int CaptionAssignments() const { return captionAssignments_; }

protected:
    TBenchForm(QWidget *parent, const QString &objectName, const QString &caption, const QString &openCaption,
               const QString &closeCaption);

    // Shows the line state in Panel1, then the channel's error code, cycle or operation
    // time and error count; each caption is assigned only when it changed, and each text
    // before the next library call. Then the error panel's tool tip: the channel's last
    // error code with its text.
    void RefreshStatus(short channel, const QString &lineState);
    // RK512_AboutBox on a thread of its own: the library's dialog holds the thread that
    // shows it until it is closed, and the window's timer and buttons must go on meanwhile.
    // A click while the box is open does nothing.
    void ShowAboutBox();

private:
    struct AboutThread {
        std::atomic<bool> running{true};
        std::thread thread;
    };
    std::shared_ptr<AboutThread> about_;
    int captionAssignments_ = 0;
    int lastErrorShown_ = -2147483647 - 1; // none shown yet
};
