#pragma once
// Helpers for the GUI tests: the Qt application, waiting with the event loop running,
// clicking, the non-modal "Debug..." result boxes, and a clean channel 0.
#include <sondrik.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace guitest {

// Runs the event loop until `cond` holds or `timeoutMs` passed; returns whether it held.
template <typename F>
bool Eventually(F &&cond, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

inline void Click(QPushButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// The result boxes that are open now, oldest first.
inline std::vector<QMessageBox *> DebugBoxes()
{
    std::vector<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible() && box->windowTitle() == "Debug...")
            boxes.push_back(box);
    return boxes;
}

inline QStringList DebugTexts()
{
    QStringList texts;
    for (QMessageBox *box : DebugBoxes())
        texts << box->text();
    return texts;
}

// Presses OK in every open result box and lets the closed boxes be deleted.
inline void CloseDebugBoxes()
{
    for (QMessageBox *box : DebugBoxes())
        box->button(QMessageBox::Ok)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The texts of the result boxes opened by `action`; the boxes are closed afterwards.
template <typename F>
QStringList MessagesOf(F &&action)
{
    CloseDebugBoxes();
    action();
    QStringList texts = DebugTexts();
    CloseDebugBoxes();
    return texts;
}

// Channel 0 as the library created it: no polling, port closed, default device, page 0,
// no items.
inline void ResetChannel()
{
    RK512_StopPolling(0);
    RK512_CloseComm(0);
    RK512_SetCommDevice(0, nullptr);
    RK512_SetActivePage(0, 0);
    RK512_ClearItems(0);
}

// A program window on a clean channel 0, shown and exposed; the channel is reset again
// after the window has gone. PrepareChannel runs before the window is created.
template <typename Form>
class FormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetChannel();
        PrepareChannel();
        if (HasFatalFailure())
            return;
        form = std::make_unique<Form>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void TearDown() override
    {
        CloseDebugBoxes();
        form.reset();
        ResetChannel();
    }
    virtual void PrepareChannel() {}

    std::unique_ptr<Form> form;
};

} // namespace guitest
