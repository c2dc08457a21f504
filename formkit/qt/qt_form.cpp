/*
 * Turns a form description into live Qt widgets and passes their events to the form logic. The
 * constructor builds each control from its row, files it by name, runs Created() and only then
 * starts the timer. From there clicks and timer periods call the logic, which reaches back through
 * the FormView methods by control name. The About box runs on a thread whose state is shared with
 * the form.
 */
#include "qt_form.h"

#include "form_kit.h"

#include <sondrik.h>

#include <QLineEdit>
#include <QPushButton>

namespace formkit {
namespace {

QString FromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Qt::Alignment ToQt(Align align)
{
    switch (align) {
    case Align::Centre:
        return Qt::AlignHCenter;
    case Align::Right:
        return Qt::AlignRight;
    default:
        return Qt::AlignLeft;
    }
}

} // namespace

QtForm::QtForm(std::unique_ptr<FormLogic> logic, QWidget *parent) : QWidget(parent), logic_(std::move(logic))
{
    const FormDescription &form = logic_->Description();
    SetUpWindow(this, FromUtf8(form.name), FromUtf8(form.caption), form.clientWidth, form.clientHeight,
                FromUtf8(form.fontName), form.fontPoints);
    for (const ControlDescription &c : form.controls) {
        const QString name = FromUtf8(c.name);
        const QString text = FromUtf8(c.text);
        QWidget *w = nullptr;
        switch (c.kind) {
        case ControlKind::Label:
            w = MakeLabel(this, name, c.x, c.y, c.w, c.h, text, ToQt(c.align));
            break;
        case ControlKind::Panel:
            w = MakePanel(this, name, c.x, c.y, c.w, c.h, text, c.bold);
            break;
        case ControlKind::Edit:
            w = MakeEdit(this, name, c.x, c.y, c.w, c.h, text);
            break;
        case ControlKind::Button: {
            // The click lambda below keeps its own copy of the name, so it does not depend on the
            // loop variable.
            QPushButton *b = MakeButton(this, name, c.x, c.y, c.w, c.h, text);
            // Buttons without a handler stay unconnected and do nothing when clicked.
            if (logic_->HasHandler(c.name))
                connect(b, &QPushButton::clicked, this, [this, n = c.name] { logic_->Click(*this, n); });
            w = b;
            break;
        }
        }
        // With a duplicate name the first widget stays in the map, and the later one is shown but
        // cannot be reached by name.
        controls_.emplace(c.name, w);
    }
    Timer1 = MakeTimer(this, QStringLiteral("Timer1"), form.timerMs);
    connect(Timer1, &QTimer::timeout, this, [this] { Tick(); });
    logic_->Created(*this);
    if (form.timerMs > 0)
        Timer1->start();
}

QtForm::~QtForm()
{
    // Child widgets are deleted later, by the QWidget base, so Destroying() can still use the
    // controls.
    Timer1->stop();
    logic_->Destroying(*this);
    // Destroying a joinable std::thread ends the program, so an open box is detached and a
    // finished one joined.
    if (about_ && about_->thread.joinable()) {
        if (about_->running)
            about_->thread.detach();
        else
            about_->thread.join();
    }
}

QWidget *QtForm::Control(std::string_view name) const
{
    const auto it = controls_.find(name);
    return it == controls_.end() ? nullptr : it->second;
}

std::string QtForm::Text(std::string_view control) const
{
    QWidget *w = Control(control);
    // Panels are QLabels too, so this branch serves both kinds.
    if (auto *label = qobject_cast<QLabel *>(w))
        return label->text().toStdString();
    if (auto *edit = qobject_cast<QLineEdit *>(w))
        return edit->text().toStdString();
    if (auto *button = qobject_cast<QPushButton *>(w))
        return button->text().toStdString();
    return {};
}

void QtForm::SetText(std::string_view control, std::string_view text)
{
    QWidget *w = Control(control);
    if (auto *label = qobject_cast<QLabel *>(w))
        label->setText(FromUtf8(text));
    else if (auto *edit = qobject_cast<QLineEdit *>(w))
        edit->setText(FromUtf8(text));
    else if (auto *button = qobject_cast<QPushButton *>(w))
        button->setText(FromUtf8(text));
}

void QtForm::SetToolTip(std::string_view control, std::string_view text)
{
    if (QWidget *w = Control(control))
        w->setToolTip(FromUtf8(text));
}

void QtForm::ShowMessage(std::string_view text)
{
    ShowDebugMessage(FromUtf8(text));
}

void QtForm::ShowAbout()
{
    if (about_) {
        if (about_->running)
            return;
        // The thread clears running as its last step, so this join does not wait for the user.
        about_->thread.join();
    }
    auto about = std::make_shared<AboutThread>();
    // The thread holds its own share of the state, so clearing running stays valid after the form
    // has gone.
    about->thread = std::thread([state = about] {
        RK512_AboutBox();
        state->running = false;
    });
    about_ = std::move(about);
}

} // namespace formkit
