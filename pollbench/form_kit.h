#pragma once
// Pieces shared by the two desktop programs: fixed-place controls, the status panels,
// reading numbers from edits and the "Debug..." result message.
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace formkit {

// Client area of both program windows.
inline constexpr int ClientWidth = 613;
inline constexpr int ClientHeight = 341;

// Integer in an edit: leading white space skipped, an optional sign, then decimal digits
// up to the first other character; no digits gives 0. Values beyond 32 bits saturate.
int ReadInteger(const QString &text);

// Decimal floating-point number in an edit: leading white space skipped, optional sign,
// digits, an optional "." and fraction, an optional exponent, read up to the first
// character that does not fit; no number gives 0.
double ReadFloat(const QString &text);

// "%0.02f", independent of the locale.
QString FormatSeconds(double seconds);

// The window font of both programs and the fixed-size, centred client area.
void SetUpWindow(QWidget *form, const QString &objectName, const QString &caption);

// Controls placed at left, top, width x height inside `form`, named as given.
QLabel *MakeLabel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  Qt::Alignment align);
QLabel *MakePanel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  bool bold);
QLineEdit *MakeEdit(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &text);
QPushButton *MakeButton(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption);
QTimer *MakeTimer(QWidget *form, const QString &name, int intervalMs);

// Connects every button of `form` to the slot named after it: "Button4" to "Button4Click()".
// Buttons without such a slot stay unconnected and do nothing when clicked.
void ConnectHandlers(QWidget *form);

// Assigns `text` to the panel only when it differs from its caption, so that a steady
// state causes no repaint. Returns whether it assigned.
bool SetCaptionIfChanged(QLabel *panel, const QString &text);

// Shows a result message in a box titled "Debug..." with an OK button only, no icon and
// no owner window: it does not block, the main window stays usable, and the box deletes
// itself when closed. It does not keep the program running after the main window closed.
void ShowDebugMessage(const QString &text);

// Title of the result message boxes.
inline const char *const DebugCaption = "Debug...";

// The command line of both programs: "--device PATH" (or "--device=PATH") names the device
// of channel 0; every other argument is left for Qt.
struct ProgramOptions {
    bool ok = true;          // false: "--device" without its path
    bool hasDevice = false;
    std::string device;
    std::vector<char *> qtArgs; // argv[0] and the arguments that are not ours
};
ProgramOptions ParseProgramOptions(int argc, char **argv);

// Runs a program: takes "--device PATH" off the command line and points channel 0 at that
// device before anything else, creates the Qt application and the main window, and runs
// the event loop until the main window closes. An exception that escapes is shown in a
// message box. Returns the exit code: 0, or 2 for a bad command line.
int RunProgram(int argc, char **argv, const char *programName,
               const std::function<std::unique_ptr<QWidget>()> &createForm);

} // namespace formkit
