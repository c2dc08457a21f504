#pragma once
// The Qt 6 Widgets backend of the form kit: fixed-place controls, the "Debug..." result
// message, the edit numbers on QString, and the program's start.
#include "number_text.h"
#include "program_options.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string_view>

namespace formkit {

inline int ReadInteger(const QString &text)
{
    return ReadInteger(std::string_view(text.toStdString()));
}
inline int ReadInteger(const char *text)
{
    return ReadInteger(std::string_view(text));
}
inline double ReadFloat(const QString &text)
{
    return ReadFloat(std::string_view(text.toStdString()));
}
inline double ReadFloat(const char *text)
{
    return ReadFloat(std::string_view(text));
}
// "%0.02f", independent of the locale.
inline QString FormatSeconds(double seconds)
{
    return QString::fromStdString(SecondsText(seconds));
}

// The window font, caption and the fixed-size client area, centred on the screen.
void SetUpWindow(QWidget *form, const QString &objectName, const QString &caption, int width, int height,
                 const QString &fontName, int fontPoints);

// Controls placed at left, top, width x height inside `form`, named as given.
QLabel *MakeLabel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  Qt::Alignment align);
QLabel *MakePanel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  bool bold);
QLineEdit *MakeEdit(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &text);
QPushButton *MakeButton(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption);
QTimer *MakeTimer(QWidget *form, const QString &name, int intervalMs);

// Shows a result message in a box titled "Debug..." with an OK button only, no icon and
// no owner window: it does not block, the main window stays usable, and the box deletes
// itself when closed. It does not keep the program running after the main window closed.
void ShowDebugMessage(const QString &text);

// Runs a program: takes "--device NAME" off the command line and points channel 0 at that
// device before anything else, creates the Qt application and the main window (from the
// command line's options), and runs the event loop until the main window closes. An
// exception that escapes is shown in a message box. Returns the exit code: 0, or 2 for a
// bad command line.
int RunProgram(int argc, char **argv, const char *programName,
               const std::function<std::unique_ptr<QWidget>(const ProgramOptions &)> &createForm);

} // namespace formkit
