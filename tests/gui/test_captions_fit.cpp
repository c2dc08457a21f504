// Every caption of both programs fits its control in the font the window actually uses.
#include "gui_support.h"

#include "../../pollbench/unit1.h"
#include "../../snapbench/unit2.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include <functional>

namespace {

// Gives the caption as drawn. An ampersand not followed by another one is dropped, so "&Open"
// becomes "Open" and "A && B" becomes "A & B", because the second of a pair is the one that
// matches. Measuring the raw text would count characters that never reach the screen.
QString Shown(QString text)
{
    return text.remove(QRegularExpression("&(?!&)"));
}

// The captions that do not fit, with what they need and what they have.
QStringList Overflows(QWidget &form)
{
    QStringList bad;
    for (QPushButton *b : form.findChildren<QPushButton *>()) {
        if (b->text().isEmpty())
            continue;
        // The text inside the button's frame, with 2 pixels to spare on each side (the
        // style's wider margins are a preference: a caption is centred and never cut).
        const QFontMetrics fm(b->font());
        const QSize text(fm.horizontalAdvance(Shown(b->text())), fm.height());
        // The frame width comes from the button's own style, so the limit follows the platform's
        // look. With a frame of 2 the inset is 4, and a caption 50 pixels wide needs a button 58
        // wide.
        const int inset = b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b) + 2;
        const QSize need(text.width() + 2 * inset, text.height() + 2 * inset);
        if (need.width() > b->width() || text.height() > b->height())
            bad << QString("%1 \"%2\" needs %3x%4, has %5x%6")
                       .arg(b->objectName(), b->text())
                       .arg(need.width()).arg(text.height()).arg(b->width()).arg(b->height());
    }
    for (QLabel *l : form.findChildren<QLabel *>()) {
        if (l->text().isEmpty())
            continue;
        const QFontMetrics fm(l->font());
        // contentsRect() already leaves out the frame but not the label's margin, which is taken
        // off here on all four sides. A margin of 1 costs 2 pixels in each direction.
        const QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
        const int width = fm.horizontalAdvance(Shown(l->text()));
        if (width > room.width() || fm.height() > room.height())
            bad << QString("%1 \"%2\" needs %3x%4, has %5x%6")
                       .arg(l->objectName(), l->text())
                       .arg(width).arg(fm.height()).arg(room.width()).arg(room.height());
    }
    return bad;
}

} // namespace

TEST(Captions, FitTheirControlsInBothPrograms)
{
    // The two forms have different types, so each is built by a function that returns it as a
    // QWidget, and one loop body serves both.
    const struct {
        const char *program;
        std::function<std::unique_ptr<QWidget>()> make;
    } programs[] = {
        {"Pollbench", [] { return std::unique_ptr<QWidget>(std::make_unique<TForm1>()); }},
        {"Snapbench", [] { return std::unique_ptr<QWidget>(std::make_unique<TForm2>()); }},
    };
    for (const auto &p : programs) {
        SCOPED_TRACE(p.program);
        guitest::ResetChannel();
        auto form = p.make();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        // An empty result from Overflows also comes from a form where no control was found.
        // Counting the captions first keeps the test from passing on nothing.
        int checked = 0;
        for (QPushButton *b : form->findChildren<QPushButton *>())
            checked += !b->text().isEmpty();
        for (QLabel *l : form->findChildren<QLabel *>())
            checked += !l->text().isEmpty();
        EXPECT_GT(checked, 20) << "the window's controls were not found";
        const QStringList bad = Overflows(*form);
        // The message gives the family that was asked for and then the one QFontInfo reports as
        // really in use, since font substitution changes the widths.
        EXPECT_TRUE(bad.isEmpty()) << "font " << form->font().family().toStdString() << " "
                                   << QFontInfo(form->font()).family().toStdString() << " "
                                   << QFontInfo(form->font()).pixelSize() << "px:\n"
                                   << bad.join("\n").toStdString();
        // The form is destroyed before the channel is reset, so no live window is using the
        // channel when the next program starts.
        form.reset();
        guitest::ResetChannel();
    }
}
