#include "form_kit.h"

#include <sondrik.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace formkit {

namespace {

bool IsSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == ' ' || (u >= '\t' && u <= '\r');
}

bool IsDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// Skips leading white space and one optional sign; returns where the digits start.
qsizetype SkipSpaceAndSign(const QString &text, bool &negative)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && IsSpace(text[i]))
        ++i;
    negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    return i;
}

} // namespace

int ReadInteger(const QString &text)
{
    const qsizetype n = text.size();
    bool negative = false;
    qsizetype i = SkipSpaceAndSign(text, negative);
    // Accumulate as a magnitude and saturate, so that a long run of digits cannot overflow.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int>::min())
                                   : std::numeric_limits<int>::max();
    int64_t magnitude = 0;
    for (; i < n && IsDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i].unicode() - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

double ReadFloat(const QString &text)
{
    const qsizetype n = text.size();
    bool negative = false;
    qsizetype i = SkipSpaceAndSign(text, negative);
    std::string digits;
    bool any = false;
    for (; i < n && IsDigit(text[i]); ++i, any = true)
        digits += static_cast<char>(text[i].unicode());
    if (digits.empty())
        digits = "0";
    if (i < n && text[i] == u'.') {
        std::string fraction;
        qsizetype j = i + 1;
        for (; j < n && IsDigit(text[j]); ++j)
            fraction += static_cast<char>(text[j].unicode());
        if (any || !fraction.empty()) {
            any = true;
            digits += '.';
            digits += fraction.empty() ? "0" : fraction;
            i = j;
        }
    }
    if (!any)
        return 0.0;
    // The exponent counts only when at least one digit follows the "e" and its sign.
    bool negativeExponent = false;
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        std::string exponent = "e";
        if (j < n && (text[j] == u'+' || text[j] == u'-')) {
            negativeExponent = text[j] == u'-';
            exponent += static_cast<char>(text[j].unicode());
            ++j;
        }
        const qsizetype firstDigit = j;
        for (; j < n && IsDigit(text[j]) && exponent.size() < 12; ++j)
            exponent += static_cast<char>(text[j].unicode());
        if (j > firstDigit) {
            while (j < n && IsDigit(text[j]))
                ++j; // an absurdly long exponent: its value is out of range anyway
            if (j - firstDigit > 10)
                exponent = negativeExponent ? "e-99999" : "e99999";
            digits += exponent;
        }
    }
    double value = 0.0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small for a double underflows to 0, too large saturates.
        value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
    }
    return negative ? -value : value;
}

QString FormatSeconds(double seconds)
{
    return QString::asprintf("%0.02f", seconds);
}

void SetUpWindow(QWidget *form, const QString &objectName, const QString &caption)
{
    form->setObjectName(objectName);
    form->setWindowTitle(caption);
    // The window font: "MS Sans Serif" 8 pt where it exists, the nearest sans-serif elsewhere.
    QFont font(QStringLiteral("MS Sans Serif"), 8);
    font.setStyleHint(QFont::SansSerif);
    form->setFont(font);
    // A single fixed border: the client area has one size and cannot be resized.
    form->setFixedSize(ClientWidth, ClientHeight);
    form->setWindowFlags((form->windowFlags() | Qt::MSWindowsFixedSizeDialogHint) & ~Qt::WindowMaximizeButtonHint);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        form->move(area.center() - QPoint(ClientWidth / 2, ClientHeight / 2));
    }
}

QLabel *MakeLabel(QWidget *form, const QString &name, int x, int y, int w, int h, const QString &caption,
                  Qt::Alignment align)
{
    auto *label = new QLabel(caption, form);
    label->setObjectName(name);
    label->setGeometry(x, y, w, h);
    label->setAlignment(align | Qt::AlignTop);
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
    auto *timer = new QTimer(form);
    timer->setObjectName(name);
    timer->setInterval(intervalMs);
    return timer;
}

void ConnectHandlers(QWidget *form)
{
    for (QPushButton *b : form->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly)) {
        const QByteArray slot = b->objectName().toLatin1() + "Click()";
        if (form->metaObject()->indexOfSlot(slot.constData()) >= 0)
            QObject::connect(b, SIGNAL(clicked()), form, QByteArray("1" + slot).constData());
    }
}

bool SetCaptionIfChanged(QLabel *panel, const QString &text)
{
    if (panel->text() == text)
        return false;
    panel->setText(text);
    return true;
}

void ShowDebugMessage(const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::NoIcon, QString::fromLatin1(DebugCaption), text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->setModal(false);
    box->show();
}

ProgramOptions ParseProgramOptions(int argc, char **argv)
{
    ProgramOptions o;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        if (!a)
            break;
        if (i > 0 && std::strcmp(a, "--device") == 0) {
            if (i + 1 >= argc || !argv[i + 1]) {
                o.ok = false;
                break;
            }
            o.hasDevice = true;
            o.device = argv[++i];
        } else if (i > 0 && std::strncmp(a, "--device=", 9) == 0) {
            o.hasDevice = true;
            o.device = a + 9;
        } else {
            o.qtArgs.push_back(argv[i]);
        }
    }
    return o;
}

int RunProgram(int argc, char **argv, const char *programName,
               const std::function<std::unique_ptr<QWidget>()> &createForm)
{
    ProgramOptions options = ParseProgramOptions(argc, argv);
    if (!options.ok) {
        std::fprintf(stderr, "usage: %s [--device PATH]\n", programName);
        return 2;
    }
    // Channel 0's device is set before anything else touches the library.
    if (options.hasDevice && !RK512_SetCommDevice(0, options.device.c_str())) {
        std::fprintf(stderr, "%s: cannot use device %s\n", programName, options.device.c_str());
        return 2;
    }
    std::vector<char *> &rest = options.qtArgs;
    int qtArgc = static_cast<int>(rest.size());
    rest.push_back(nullptr);

    QApplication app(qtArgc, rest.data());
    try {
        std::unique_ptr<QWidget> form = createForm();
        form->show();
        app.exec();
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
    for (QPointer<QWidget> &w : left)
        delete w.data();
    return 0;
}

} // namespace formkit
