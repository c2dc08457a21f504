#pragma once
// A program window drawn with Qt 6 Widgets from its form description: one widget per row
// of the control table, named as the table names it; button presses and the timer go to
// the form's handlers.
#include "form_view.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace formkit {

class QtForm : public QWidget, public FormView {
public:
    // Builds the window, runs the form's Created() and starts its timer.
    explicit QtForm(std::unique_ptr<FormLogic> logic, QWidget *parent = nullptr);
    // Runs the form's Destroying() first. A box still open stays until it is closed or the
    // program ends; nothing here waits for the user.
    ~QtForm() override;

    std::string Text(std::string_view control) const override;
    void SetText(std::string_view control, std::string_view text) override;
    void SetToolTip(std::string_view control, std::string_view text) override;
    void ShowMessage(std::string_view text) override;
    // RK512_AboutBox on a thread of its own: the library's dialog holds the thread that
    // shows it until it is closed, and the window's timer and buttons must go on meanwhile.
    void ShowAbout() override;
    bool AboutOpen() const override { return about_ && about_->running; }
    void CloseForm() override { close(); }

    // One period of the form's timer, as the timer runs it.
    void Tick() { logic_->Tick(*this); }

    QTimer *Timer1; // the form's timer

protected:
    FormLogic &Logic() const { return *logic_; }
    QWidget *Control(std::string_view name) const;

private:
    struct AboutThread {
        std::atomic<bool> running{true};
        std::thread thread;
    };
    std::unique_ptr<FormLogic> logic_;
    std::map<std::string, QWidget *, std::less<>> controls_;
    std::shared_ptr<AboutThread> about_;
};

} // namespace formkit
