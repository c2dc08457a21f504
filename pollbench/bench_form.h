#pragma once
// The Qt window of both test programs: a form drawn by the Qt backend, with the controls of
// the shared status and command column at hand by name.
#include "bench_logic.h"
#include "qt_form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

class TBenchForm : public formkit::QtForm {
public:
    // Status and command column.
    QLabel *Panel1, *Panel2, *Panel3, *Panel4;
    QPushButton *Button1, *Button2, *Button3, *Button18;
    QLabel *Label8, *Label9, *Label10, *Label12, *Label13;
    QLineEdit *Edit8, *Edit9;

    // One period of the status refresh, as the timer runs it.
    void Timer1Timer() { Tick(); }
    // How many times the status refresh assigned a panel caption.
    int CaptionAssignments() const { return static_cast<const TBenchLogic &>(Logic()).CaptionAssignments(); }

protected:
    TBenchForm(std::unique_ptr<TBenchLogic> logic, QWidget *parent);

    template <typename T>
    T *Find(const std::string &name)
    {
        return findChild<T *>(QString::fromStdString(name), Qt::FindDirectChildrenOnly);
    }
};
