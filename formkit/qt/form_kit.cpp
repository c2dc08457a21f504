/*
 * Builds Qt widgets at fixed pixel places and runs a program around one main window. RunProgram
 * applies the command line first, then creates the application, the form from the caller's factory
 * and the event loop, and afterwards deletes the top-level widgets that remain. The controls made
 * here are children of the form, which therefore owns them; the message box has no parent and
 * deletes itself on closing.
 */
#include "form_kit.h"

#include "form_view.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>

#include <exception>
#include <vector>

namespace formkit {

void SetUpWindow(QWidget *form, const QString &objectName, const QString &caption, int width, int height,
                 const QString &fontName, int fontPoints)
{
    form->setObjectName(objectName);
    form->setWindowTitle(caption);
    // The window font where it exists, the nearest sans-serif elsewhere.
    QFont font(fontName, fontPoints);
    font.setStyleHint(QFont::SansSerif);
    form->setFont(font);
    // A single fixed border: the client area has one size and cannot be resized.
    form->setFixedSize(width, height);
    // Changing the flags hides a widget, so this has to run before the form is shown.
    form->setWindowFlags((form->windowFlags() | Qt::MSWindowsFixedSizeDialogHint) & ~Qt::WindowMaximizeButtonHint);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        form->move(area.center() - QPoint(width / 2, height / 2));
    }
}

QLabel *MakeLabel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  Qt::Alignment align)
{
    auto *label = new QLabel(caption, form);
    label->setObjectName(name);
    label->setGeometry(x, y, w, h);
    label->setAlignment(align | Qt::AlignTop);
    // A child starts with the font SetUpWindow gave the form, so only the weight changes here.
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

QLabel *MakePanel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  bool bold)
{
    auto *panel = new QLabel(caption, form);
    panel->setObjectName(name);
    panel->setGeometry(x, y, w, h);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setLineWidth(1);
    panel->setAlignment(Qt::AlignCenter);
    panel->setAutoFillBackground(false);
    if (bold) {
        QFont f = panel->font();
        f.setBold(true);
        panel->setFont(f);
    }
    return panel;
}

QLineEdit *MakeEdit(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &text)
{
    auto *edit = new QLineEdit(text, form);
    edit->setObjectName(name);
    edit->setGeometry(x, y, w, h);
    return edit;
}

QPushButton *MakeButton(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption)
{
    auto *button = new QPushButton(caption, form);
    button->setObjectName(name);
    button->setGeometry(x, y, w, h);
    button->setAutoDefault(false);
    return button;
}

QTimer *MakeTimer(QWidget *form, const QString &name, int intervalMs)
{
    // The timer is returned stopped; the caller connects it and starts it.
    auto *timer = new QTimer(form);
    timer->setObjectName(name);
    timer->setInterval(intervalMs);
    return timer;
}

void ShowDebugMessage(const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, QString::fromLatin1(DebugCaption), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->setModal(false);
    box->show();
}

int RunProgram(int argc, char **argv, const char *programName,
               const std::function<std::unique_ptr<QWidget>(const ProgramOptions &)> &createForm)
{
    ProgramOptions options;
    if (const int status = ApplyProgramOptions(argc, argv, programName, options))
        return status;
    std::vector<char *> &rest = options.qtArgs;
    int qtArgc = static_cast<int>(rest.size());
    // An argument array ends in a null pointer, added after the count is taken. QApplication keeps
    // using both the count and the array, so they are declared before it and outlive it.
    rest.push_back(nullptr);

    QApplication app(qtArgc, rest.data());
    try {
        std::unique_ptr<QWidget> form = createForm(options);
        form->show();
        app.exec();
        // The form goes while the application still exists and before the sweep below, which
        // therefore never meets a widget that the unique_ptr owns.
        form.reset();
    } catch (const std::exception &e) {
        QMessageBox::critical(nullptr, QString::fromLatin1(programName), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, QString::fromLatin1(programName), QStringLiteral("Unknown error"));
    }
    // Result boxes that are still open when the main window closed.
    std::vector<QPointer<QWidget>> left;
    for (QWidget *w : QApplication::topLevelWidgets())
        left.emplace_back(w);
    // Deleting one widget can take others with it; their QPointer then reads null and the delete
    // does nothing.
    for (QPointer<QWidget> &w : left)
        delete w.data();
    return 0;
}

} // namespace formkit
