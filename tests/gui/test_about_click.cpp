// The About button of both programs: the library's dialog opens on a private X server while
// the window's timer keeps ticking and its buttons keep working.
#include "about/x_session.h"
#include "gui_support.h"

#include "../../pollbench/unit1.h"
#include "../../snapbench/unit2.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib names mouse buttons with macros that clash with the forms' button members.
#undef Button1
#undef Button2
#undef Button3

#include <atomic>
#include <cstdlib>
#include <functional>

using guitest::Click;
using guitest::Eventually;

namespace {

// Windows may vanish under the test's queries, so errors on its own connection are
// expected; an error on any other connection is the dialog's and fails the test.
std::atomic<Display *> g_testDisplay{nullptr};
std::atomic<int> g_dialogErrors{0};

int RecordXError(Display *d, XErrorEvent *)
{
    if (d != g_testDisplay.load())
        ++g_dialogErrors;
    return 0;
}

// The About dialogs mapped on the display now.
std::vector<Window> AboutWindows(Display *dpy)
{
    std::vector<Window> found;
    Window root = DefaultRootWindow(dpy), parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        char *name = nullptr;
        XWindowAttributes a{};
        if (XFetchName(dpy, children[i], &name) && name && std::string(name) == "About..." &&
            XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable)
            found.push_back(children[i]);
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return found;
}

void CloseWindow(Display *dpy, Window w)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

class AboutClick : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!xsession::InPath("Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed";
        std::string error;
        ASSERT_TRUE(xvfb_.Start(640, 480, &error)) << error;
        const char *old = std::getenv("DISPLAY");
        oldDisplay_ = old ? old : "";
        hadDisplay_ = old != nullptr;
        setenv("DISPLAY", xvfb_.Display().c_str(), 1); // the library's dialog goes there; Qt stays offscreen
        XSetErrorHandler(RecordXError);
        dpy_ = XOpenDisplay(xvfb_.Display().c_str());
        ASSERT_NE(dpy_, nullptr);
        g_testDisplay = dpy_;
        errorsBefore_ = g_dialogErrors.load();
        guitest::ResetChannel();
    }
    void TearDown() override
    {
        EXPECT_EQ(g_dialogErrors.load(), errorsBefore_) << "the dialog caused X errors";
        if (dpy_)
            XCloseDisplay(dpy_);
        g_testDisplay = nullptr;
        if (hadDisplay_)
            setenv("DISPLAY", oldDisplay_.c_str(), 1);
        else
            unsetenv("DISPLAY");
        guitest::ResetChannel();
    }

    // Opens the box from `form`, checks that the window lives on (`works` presses one of its
    // buttons and tells whether that did its job), closes the box, and again.
    void Exercise(TBenchForm &form, const std::function<bool()> &works)
    {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        int ticks = 0;
        QObject::connect(form.Timer1, &QTimer::timeout, [&ticks] { ++ticks; });
        for (int round = 0; round < 2; ++round) {
            Click(form.Button1);
            ASSERT_TRUE(Eventually([&] { return AboutWindows(dpy_).size() == 1; }, 30000)) << "round " << round;
            EXPECT_TRUE(form.AboutOpen());
            const int before = ticks;
            EXPECT_TRUE(Eventually([&] { return ticks >= before + 3; })) << "the timer stopped";
            EXPECT_TRUE(works()) << "a button did not work while the box was open";
            // A second click while it is open shows no second box.
            Click(form.Button1);
            QTest::qWait(300);
            EXPECT_EQ(AboutWindows(dpy_).size(), 1u);
            CloseWindow(dpy_, AboutWindows(dpy_).front());
            EXPECT_TRUE(Eventually([&] { return !form.AboutOpen() && AboutWindows(dpy_).empty(); }, 30000));
        }
    }

    xsession::Xvfb xvfb_;
    Display *dpy_ = nullptr;
    std::string oldDisplay_;
    bool hadDisplay_ = false;
    int errorsBefore_ = 0;
};

} // namespace

TEST_F(AboutClick, PollbenchGoesOnWhileTheBoxIsOpen)
{
    TForm1 form;
    int page = 0;
    Exercise(form, [&] {
        form.Edit10->setText(QString::number(++page));
        Click(form.Button19);
        return RK512_GetActivePage(0) == page;
    });
}

TEST_F(AboutClick, SnapbenchGoesOnWhileTheBoxIsOpen)
{
    TForm2 form;
    Exercise(form, [&] {
        form.RowEdit[5]->clear();
        Click(form.RowDirectRead[5]);
        return form.RowEdit[5]->text() == "1665";
    });
}

// A window closed while its box is open leaves the box to the user, without waiting.
TEST_F(AboutClick, ClosingTheWindowDoesNotWaitForTheBox)
{
    {
        TForm1 form;
        form.show();
        Click(form.Button1);
        ASSERT_TRUE(Eventually([&] { return AboutWindows(dpy_).size() == 1; }, 30000));
    }
    ASSERT_EQ(AboutWindows(dpy_).size(), 1u);
    CloseWindow(dpy_, AboutWindows(dpy_).front());
    EXPECT_TRUE(Eventually([&] { return AboutWindows(dpy_).empty(); }, 30000));
    // The library takes the next request once the box is gone. The first box's call may
    // still be on its way out when its window has gone (one box at a time): a click then
    // returns at once without a box, and the user clicks again.
    TForm2 form;
    form.show();
    Click(form.Button1);
    ASSERT_TRUE(Eventually(
        [&] {
            if (AboutWindows(dpy_).size() == 1)
                return true;
            if (!form.AboutOpen())
                Click(form.Button1);
            return false;
        },
        30000));
    CloseWindow(dpy_, AboutWindows(dpy_).front());
    EXPECT_TRUE(Eventually([&] { return !form.AboutOpen(); }, 30000));
}
