// The two windows, control by control: kind, place and size, caption, alignment and
// weight, checked against the layout tables; plus a screenshot of each window.
#include "gui_support.h"
#include "unit1.h"
#include "unit2.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <set>
#include <string>
#include <vector>

using namespace guitest;

namespace {

// Panels and labels are both QLabel objects. CheckLayout tells them apart by their frame: a sunken
// panel against no frame at all.
enum class Kind { Panel, Label, Edit, Button };
// Used only for Kind::Label. A label left at None would be checked as left-aligned.
enum class Align { None, Left, Centre, Right };

struct Control {
    std::string name;
    Kind kind;
    // Pixels relative to the window's client area, as geometry() reports them for a direct child.
    int x, y, w, h;
    QString caption;
    Align align = Align::None;
    bool bold = false; // labels are always bold; this marks the bold panels
};

// The left column and bottom row that both windows share. Only the captions of Button2 and Button3
// differ, so they are passed in. A change here alters what is expected of both programs.
std::vector<Control> StatusColumn(const QString &open, const QString &close)
{
    return {
        {"Panel1", Kind::Panel, 8, 8, 109, 21, "OFF LINE", Align::None, true},
        {"Panel2", Kind::Panel, 120, 8, 109, 21, "Error: 0", Align::None, true},
        {"Button1", Kind::Button, 8, 44, 105, 25, "About"},
        {"Button2", Kind::Button, 8, 72, 105, 25, open},
        {"Button3", Kind::Button, 8, 100, 105, 25, close},
        {"Label10", Kind::Label, 8, 136, 105, 17, "Elapsed Time", Align::Centre},
        {"Panel3", Kind::Panel, 8, 160, 105, 21, ""},
        {"Label12", Kind::Label, 8, 188, 105, 17, "Error Count", Align::Centre},
        {"Panel4", Kind::Panel, 8, 212, 105, 21, ""},
        {"Label8", Kind::Label, 8, 312, 89, 21, "CommPort:", Align::Right},
        {"Edit8", Kind::Edit, 104, 308, 57, 25, "1"},
        {"Label9", Kind::Label, 172, 312, 89, 21, "BaudRate:", Align::Right},
        {"Edit9", Kind::Edit, 268, 308, 77, 25, "9600"},
        {"Label13", Kind::Label, 348, 312, 61, 17, ", E, 8, 1", Align::Left},
        {"Button18", Kind::Button, 540, 308, 65, 25, "Exit"},
    };
}

std::vector<Control> PollbenchLayout()
{
    std::vector<Control> c = StatusColumn("StartComm", "StopComm");
    struct Row {
        int label, edit, write, read, waitWrite, waitRead;
        const char *caption;
    };
    // The numbers are the suffixes of the object names: the first row stands for Label1, Edit1,
    // Button4, Button5, Button23 and Button24. The wait buttons are numbered apart from the write
    // and read buttons, so they need columns of their own.
    const Row rows[] = {
        {1, 1, 4, 5, 23, 24, "DB10 DW0 (pg. 0):"}, {2, 2, 6, 7, 25, 26, "DB11 DW0 (pg. 0):"},
        {3, 3, 8, 9, 27, 28, "MB0 (pg. 0):"},      {4, 4, 10, 11, 29, 30, "AB0 (pg. 1):"},
        {5, 5, 12, 13, 31, 32, "EB0 (pg. 1):"},    {6, 6, 14, 15, 33, 34, "T0 sec. (pg. 2):"},
        {7, 7, 16, 17, 35, 36, "Z0 (pg. 2):"},
    };
    int k = 0;
    for (const Row &r : rows) {
        // Rows are 28 pixels apart: the first is at 44 and the seventh at 44 + 28 * 6 = 212. The
        // order of the table is therefore the order on the window.
        const int top = 44 + 28 * k++;
        const auto n = [](const char *p, int i) { return std::string(p) + std::to_string(i); };
        // The label starts 4 pixels lower and is 4 pixels shorter than the edit, so both end on
        // the same line, 69 in the first row.
        c.push_back({n("Label", r.label), Kind::Label, 124, top + 4, 117, 21, r.caption, Align::Right});
        c.push_back({n("Edit", r.edit), Kind::Edit, 248, top, 81, 25, ""});
        c.push_back({n("Button", r.write), Kind::Button, 336, top, 65, 25, "Write"});
        c.push_back({n("Button", r.read), Kind::Button, 404, top, 65, 25, "Read"});
        c.push_back({n("Button", r.waitWrite), Kind::Button, 472, top, 65, 25, "Wait Write"});
        c.push_back({n("Button", r.waitRead), Kind::Button, 540, top, 65, 25, "Wait Read"});
    }
    // The page row continues the same grid as an eighth row: 44 + 28 * 7 = 240, with its label 4
    // pixels lower.
    c.push_back({"Label11", Kind::Label, 124, 244, 117, 21, "Active Page:", Align::Right});
    c.push_back({"Edit10", Kind::Edit, 248, 240, 81, 25, "0"});
    c.push_back({"Button19", Kind::Button, 336, 240, 65, 25, "Write"});
    c.push_back({"Button20", Kind::Button, 404, 240, 65, 25, "Read"});
    c.push_back({"Button21", Kind::Button, 168, 272, 121, 25, "Wait Page Read"});
    c.push_back({"Button22", Kind::Button, 292, 272, 121, 25, "Wait Page Write"});
    // The device field above the port number.
    c.push_back({"Label14", Kind::Label, 8, 248, 153, 17, "Device", Align::Centre});
    // Empty because the form under test is created without a device name; one passed to the
    // constructor would appear here.
    c.push_back({"Edit11", Kind::Edit, 8, 272, 153, 25, ""});
    return c;
}

std::vector<Control> SnapbenchLayout()
{
    std::vector<Control> c = StatusColumn("OpenComm", "CloseComm");
    struct Row {
        const char *caption, *label, *edit, *write, *read;
    };
    // Names are written out in full because they don't follow the order of the rows: the seventh
    // row has Label2 and Edit2. Some names also belong to other controls than in Pollbench:
    // Label11 is a row caption here and the page caption there.
    const Row rows[] = {
        {"DB 10 - DW 0:", "Label1", "Edit1", "Button4", "Button5"},
        {"MB 0:", "Label3", "Edit3", "Button8", "Button9"},
        {"AB 0:", "Label4", "Edit4", "Button10", "Button11"},
        {"EB 0:", "Label5", "Edit5", "Button12", "Button13"},
        {"T 0 sec.:", "Label6", "Edit6", "Button14", "Button15"},
        {"Z 0:", "Label7", "Edit7", "Button16", "Button17"},
        {"MW 0:", "Label2", "Edit2", "Button6", "Button7"},
        {"AW 0:", "Label11", "Edit10", "Button19", "Button20"},
        {"EW 0:", "Label14", "Edit11", "Button21", "Button22"},
    };
    int r = 0;
    for (const Row &row : rows) {
        // Nine rows on the same grid. The last starts at 44 + 28 * 8 = 268 and ends at 293, above
        // the bottom row's edits and button at 308.
        const int top = 44 + 28 * r++;
        c.push_back({row.label, Kind::Label, 124, top + 4, 117, 21, row.caption, Align::Right});
        c.push_back({row.edit, Kind::Edit, 248, top, 81, 25, ""});
        c.push_back({row.write, Kind::Button, 336, top, 77, 25, "Direct Write"});
        c.push_back({row.read, Kind::Button, 416, top, 77, 25, "Direct Read"});
    }
    return c;
}

QString CaptionOf(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *b = qobject_cast<QPushButton *>(w))
        return b->text();
    // Matches no caption in the tables, so a control of another class fails the comparison instead
    // of passing with an empty text.
    return "<unknown kind>";
}

// Compares in both directions: every entry must have its control, and every direct child widget
// must have its entry. A failed ASSERT leaves only this function, so the remaining entries and the
// second pass are skipped while the calling test goes on.
void CheckLayout(QWidget *form, const std::vector<Control> &table)
{
    std::set<QString> expected;
    for (const Control &c : table) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromStdString(c.name);
        expected.insert(name);
        // Searches direct children only, because geometry() is relative to the parent and a nested
        // control would not be comparable with the table.
        auto *w = form->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), QRect(c.x, c.y, c.w, c.h));
        // True only when the window itself is shown, so callers must call show() first.
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(CaptionOf(w), c.caption);
        // Null for edits and buttons. The panel and label cases assert it before they use it.
        auto *label = qobject_cast<QLabel *>(w);
        switch (c.kind) {
        case Kind::Panel:
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->frameShape(), QFrame::Panel);
            EXPECT_EQ(label->frameShadow(), QFrame::Sunken) << "panels have a lowered bevel";
            EXPECT_EQ(label->alignment(), Qt::AlignCenter);
            EXPECT_EQ(label->font().bold(), c.bold);
            break;
        case Kind::Label: {
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->frameShape(), QFrame::NoFrame);
            EXPECT_TRUE(label->font().bold());
            // alignment() also carries the vertical flags, which the table does not describe, so
            // they are masked out before the comparison.
            const Qt::Alignment h = label->alignment() & Qt::AlignHorizontal_Mask;
            const Qt::Alignment want = c.align == Align::Right    ? Qt::AlignRight
                                       : c.align == Align::Centre ? Qt::AlignHCenter
                                                                  : Qt::AlignLeft;
            EXPECT_EQ(h, want);
            break;
        }
        case Kind::Edit:
            EXPECT_NE(qobject_cast<QLineEdit *>(w), nullptr);
            break;
        case Kind::Button:
            EXPECT_NE(qobject_cast<QPushButton *>(w), nullptr);
            break;
        }
    }
    // Nothing on the window that the table does not name.
    for (QWidget *w : form->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(expected.count(w->objectName())) << "unexpected control " << w->objectName().toStdString();
}

// The status refresh runs every 200 ms from the start. It is stopped here so that the
// initial captions can be checked without a race against the first tick.
void CheckAndStopTimer(QWidget *form)
{
    // Found by object name, so renaming the timer in a form breaks this check.
    auto *timer = form->findChild<QTimer *>("Timer1");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 200);
    EXPECT_TRUE(timer->isActive());
    timer->stop();
}

void CheckWindow(QWidget *form, const char *objectName, const char *caption)
{
    EXPECT_EQ(form->objectName(), objectName);
    EXPECT_EQ(form->windowTitle(), caption);
    EXPECT_EQ(form->size(), QSize(613, 341));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(form->minimumSize(), QSize(613, 341)) << "single fixed border";
    EXPECT_EQ(form->maximumSize(), QSize(613, 341)) << "single fixed border";
}

// Saves the window as PNG beside the test and checks that something was drawn.
void Screenshot(QWidget *form, const char *file)
{
    const QPixmap shot = form->grab();
    // A pixmap's size counts device pixels, so this holds at a scale factor of 1; at 2 the shot
    // would be 1226 by 682.
    EXPECT_EQ(shot.size(), QSize(613, 341));
    // SCREENSHOT_DIR must be a string literal supplied by the build. The directory has to exist
    // already, since save() does not create it and would return false.
    const QString path = QDir(QStringLiteral(SCREENSHOT_DIR)).filePath(QString::fromLatin1(file));
    EXPECT_TRUE(shot.save(path, "PNG")) << path.toStdString();
    const QImage image = shot.toImage();
    // Every third pixel in each direction is enough: 205 by 114 samples. A window filled with a
    // single colour leaves one entry in the set, and the check below asks for at least five.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 4u) << "the window looks blank";
}

// Each form is a local variable of its test, so it is already destroyed when TearDown resets the
// channel.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override { ResetChannel(); }
    void TearDown() override { ResetChannel(); }
};

TEST_F(LayoutTest, PollbenchWindowMatchesItsLayoutTable)
{
    TForm1 form;
    // Must come before the wait for exposure, which runs the event loop. A tick there would write
    // "0 ms" and "0" into Panel3 and Panel4, which the table expects to be empty.
    CheckAndStopTimer(&form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    CheckWindow(&form, "Form1", "Pollbench");
    CheckLayout(&form, PollbenchLayout());
    Screenshot(&form, "pollbench.png");
}

TEST_F(LayoutTest, SnapbenchWindowMatchesItsLayoutTable)
{
    TForm2 form;
    // Same order as for Pollbench: stop the refresh, show the window, then compare, because
    // visibility is part of the check.
    CheckAndStopTimer(&form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    CheckWindow(&form, "Form2", "Snapbench");
    CheckLayout(&form, SnapbenchLayout());
    Screenshot(&form, "snapbench.png");
}

} // namespace
