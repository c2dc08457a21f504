#include "bench_form.h"

#include "form_kit.h"

#include <sondrik.h>

using namespace formkit;

TBenchForm::TBenchForm(QWidget *parent, const QString &objectName, const QString &caption,
                       const QString &openCaption, const QString &closeCaption)
    : QWidget(parent)
{
    SetUpWindow(this, objectName, caption);

    Panel1 = MakePanel(this, "Panel1", 8, 8, 109, 21, QStringLiteral("OFF LINE"), true);
    Panel2 = MakePanel(this, "Panel2", 120, 8, 109, 21, QStringLiteral("Error: 0"), true);
    Button1 = MakeButton(this, "Button1", 8, 44, 105, 25, QStringLiteral("About"));
    Button2 = MakeButton(this, "Button2", 8, 72, 105, 25, openCaption);
    Button3 = MakeButton(this, "Button3", 8, 100, 105, 25, closeCaption);
    Label10 = MakeLabel(this, "Label10", 8, 136, 105, 17, QStringLiteral("Elapsed Time"), Qt::AlignHCenter);
    Panel3 = MakePanel(this, "Panel3", 8, 160, 105, 21, QString(), false);
    Label12 = MakeLabel(this, "Label12", 8, 188, 105, 17, QStringLiteral("Error Count"), Qt::AlignHCenter);
    Panel4 = MakePanel(this, "Panel4", 8, 212, 105, 21, QString(), false);
    Label8 = MakeLabel(this, "Label8", 8, 312, 89, 21, QStringLiteral("CommPort:"), Qt::AlignRight);
    Edit8 = MakeEdit(this, "Edit8", 104, 308, 57, 25, QStringLiteral("1"));
    Label9 = MakeLabel(this, "Label9", 172, 312, 89, 21, QStringLiteral("BaudRate:"), Qt::AlignRight);
    Edit9 = MakeEdit(this, "Edit9", 268, 308, 77, 25, QStringLiteral("9600"));
    Label13 = MakeLabel(this, "Label13", 348, 312, 61, 17, QStringLiteral(", E, 8, 1"), Qt::AlignLeft);
    Button18 = MakeButton(this, "Button18", 540, 308, 65, 25, QStringLiteral("Exit"));
    Timer1 = MakeTimer(this, "Timer1", 200);
}

TBenchForm::~TBenchForm()
{
    // A box still open stays until it is closed or the program ends; nothing here waits
    // for the user.
    if (about_ && about_->thread.joinable()) {
        if (about_->running)
            about_->thread.detach();
        else
            about_->thread.join();
    }
}

void TBenchForm::ShowAboutBox()
{
    if (about_) {
        if (about_->running)
            return;
        about_->thread.join();
    }
    auto about = std::make_shared<AboutThread>();
    about->thread = std::thread([state = about] {
        RK512_AboutBox();
        state->running = false;
    });
    about_ = std::move(about);
}

void TBenchForm::RefreshStatus(short channel, const QString &lineState)
{
    captionAssignments_ += SetCaptionIfChanged(Panel1, lineState);
    captionAssignments_ += SetCaptionIfChanged(Panel2, QStringLiteral("Error: %1").arg(RK512_ErrorCode(channel)));
    captionAssignments_ += SetCaptionIfChanged(Panel3, QStringLiteral("%1 ms").arg(RK512_ElapsedTime(channel)));
    captionAssignments_ += SetCaptionIfChanged(Panel4, QString::number(RK512_ErrorCount(channel)));
    // The error panel's tool tip tells the last transaction error as a sentence.
    const int last = RK512_LastErrorCode(channel);
    if (last != lastErrorShown_) {
        lastErrorShown_ = last;
        const int n = RK512_ErrorText(last, nullptr, 0);
        QByteArray text(n > 0 ? n + 1 : 1, '\0');
        RK512_ErrorText(last, text.data(), static_cast<int>(text.size()));
        Panel2->setToolTip(QStringLiteral("Last error %1: %2").arg(last).arg(QString::fromUtf8(text.constData())));
    }
}
