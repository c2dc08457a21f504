// The About dialog through RK512_AboutBox on a private Xvfb server: where it appears, what
// it shows, how it closes, what its links open, and that it is shown once at a time.
// Input is synthesised with xdotool (XTest); links open a fake xdg-open that logs its target.
// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include "sondrik.h"
#include "x_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#if SONDRIK_HAVE_XFIXES
#include <X11/extensions/Xfixes.h>
#endif
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;
constexpr auto kGenerous = 30s;

// The dialog's pixel layout: 198 x 134 dialog units at 1.5 x 1.625 pixels each, centred on
// the 1280 x 1024 screen: x = 1279 / 2 - 298 / 2 = 490, y = 1023 / 2 - 219 / 2 = 402.
constexpr int kDialogX = 490, kDialogY = 402, kDialogW = 297, kDialogH = 218;

struct ExpectedControl {
    const char *name;
    int x, y, w, h;
};
const ExpectedControl kOk{"&OK", 113, 182, 72, 24};
const ExpectedControl kIcon{"", 11, 11, 32, 32};
const ExpectedControl kTitle{"VA512 Roruzur Izid Ezururu", 54, 18, 192, 13};
const ExpectedControl kVersion{"Version 1.4.9", 54, 34, 192, 13};
const ExpectedControl kMaker1{"Sondrik project", 54, 57, 192, 13};
const ExpectedControl kMaker2{"Serial S5 communication library", 54, 73, 192, 13};
const ExpectedControl kMail{"support@sondrik.example", 54, 138, 192, 13};
const ExpectedControl kWeb{"https://sondrik.example", 54, 153, 192, 13};
const ExpectedControl *const kAllControls[] = {&kOk,     &kIcon,   &kTitle, &kVersion,
                                               &kMaker1, &kMaker2, &kMail,  &kWeb};

// X errors on the test's own connection are expected (windows vanish under it); an error on
// any other connection is the dialog's, and fails the test.
std::atomic<Display *> g_testDisplay{nullptr};
std::atomic<int> g_dialogErrors{0};

int RecordXError(Display *d, XErrorEvent *e)
{
    if (d != g_testDisplay.load()) {
        ++g_dialogErrors;
        std::fprintf(stderr, "X error %d (request %d.%d) on the dialog's connection\n", e->error_code,
                     e->request_code, e->minor_code);
    }
    return 0;
}

std::string WindowName(Display *d, Window w)
{
    char *name = nullptr;
    std::string result;
    if (XFetchName(d, w, &name) && name != nullptr) {
        result = name;
        XFree(name);
    }
    return result;
}

struct Rgb {
    unsigned value;
    bool operator<(const Rgb &o) const { return value < o.value; }
};

// A window's contents as 0xRRGGBB values.
class Picture {
public:
    Picture(Display *d, Window w, int width, int height) : w_(width), h_(height)
    {
        XImage *img = XGetImage(d, w, 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (img == nullptr)
            return;
        pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels_[static_cast<std::size_t>(y * width + x)] =
                    ToRgb(XGetPixel(img, x, y), img->red_mask, img->green_mask, img->blue_mask);
        XDestroyImage(img);
    }

    bool Valid() const { return !pixels_.empty(); }
    unsigned At(int x, int y) const { return pixels_[static_cast<std::size_t>(y * w_ + x)]; }

    void WritePpm(const std::string &path) const
    {
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << w_ << " " << h_ << "\n255\n";
        for (unsigned p : pixels_) {
            const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8),
                                 static_cast<char>(p)};
            out.write(rgb, 3);
        }
    }

private:
    static unsigned Channel(unsigned long pixel, unsigned long mask)
    {
        if (mask == 0)
            return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        const unsigned long max = mask >> shift;
        return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
    }
    static unsigned ToRgb(unsigned long p, unsigned long r, unsigned long g, unsigned long b)
    {
        return Channel(p, r) << 16 | Channel(p, g) << 8 | Channel(p, b);
    }

    int w_, h_;
    std::vector<unsigned> pixels_;
};

// What was drawn inside one control's rectangle, compared with the dialog's background.
struct Ink {
    int black = 0, blue = 0, other = 0;
    int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    std::set<unsigned> colours;
    int Width() const { return right < left ? 0 : right - left + 1; }
};

Ink InkIn(const Picture &pic, const ExpectedControl &c, unsigned background)
{
    Ink ink;
    for (int y = c.y; y < c.y + c.h; ++y)
        for (int x = c.x; x < c.x + c.w; ++x) {
            const unsigned p = pic.At(x, y);
            if (p == background)
                continue;
            ink.colours.insert(p);
            // Anti-aliased text blends its colour with the grey face: black ink stays grey
            // (red = green = blue), blue ink keeps red = green below its blue.
            const unsigned r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (r == g && g == b)
                ++ink.black;
            else if (r == g && b > r)
                ++ink.blue;
            else
                ++ink.other;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
    return ink;
}

// ---------------------------------------------------------------------------------------

class AboutDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!xsession::InPath("Xvfb")) {
            skip_ = "Xvfb is not installed";
            return;
        }
        if (!xsession::InPath("xdotool")) {
            skip_ = "xdotool is not installed";
            return;
        }
        server_ = new xsession::Xvfb;
        if (!server_->Start(kScreenWidth, kScreenHeight, &startError_))
            return;
        setenv("DISPLAY", server_->Display().c_str(), 1);

        // A fake xdg-open first in PATH: it appends its argument to a log.
        char dir[] = "/tmp/sondrik-about-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            startError_ = "mkdtemp failed";
            return;
        }
        fakeDir_ = dir;
        const std::string script = fakeDir_ + "/xdg-open";
        {
            std::ofstream s(script);
            s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << fakeDir_ << "/opened.log'\n";
        }
        chmod(script.c_str(), 0755);
        const char *path = std::getenv("PATH");
        setenv("PATH", (fakeDir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
        XSetErrorHandler(RecordXError);
    }

    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
        if (!fakeDir_.empty()) {
            std::remove((fakeDir_ + "/xdg-open").c_str());
            std::remove((fakeDir_ + "/opened.log").c_str());
            rmdir(fakeDir_.c_str());
        }
    }

    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_TRUE(startError_.empty()) << startError_;
        dpy_ = XOpenDisplay(server_->Display().c_str());
        ASSERT_NE(dpy_, nullptr);
        g_testDisplay = dpy_;
        root_ = DefaultRootWindow(dpy_);
        XSelectInput(dpy_, root_, SubstructureNotifyMask);
        XSync(dpy_, False);
        std::ofstream(fakeDir_ + "/opened.log", std::ios::trunc);
        linesRead_ = 0;
        errorsBefore_ = g_dialogErrors.load();
    }

    void TearDown() override
    {
        if (dpy_ == nullptr)
            return;
        if (call_.valid() && call_.wait_for(0s) != std::future_status::ready) {
            // A test that failed half-way: close what is open, as the window manager would.
            for (Window w : Dialogs())
                SendCloseBox(w);
            if (call_.wait_for(kGenerous) != std::future_status::ready) {
                ADD_FAILURE() << "the dialog does not close";
                std::abort(); // the call would block the end of the test run for ever
            }
        }
        EXPECT_EQ(g_dialogErrors.load(), errorsBefore_) << "the dialog caused X errors";
        g_testDisplay = nullptr;
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }

    // Waits for the next event of the test's connection, up to the deadline.
    bool NextEvent(XEvent *ev, Clock::time_point deadline)
    {
        while (XPending(dpy_) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
        XNextEvent(dpy_, ev);
        return true;
    }

    // Calls RK512_AboutBox on a thread of its own and waits until its window is mapped and
    // has the input focus (the dialog draws itself completely before it takes the focus).
    Window Show()
    {
        call_ = std::async(std::launch::async, [] { RK512_AboutBox(); });
        const auto deadline = Clock::now() + kGenerous;
        Window dialog = None;
        XEvent ev;
        while (dialog == None && NextEvent(&ev, deadline))
            if (ev.type == MapNotify && WindowName(dpy_, ev.xmap.window) == "About...")
                dialog = ev.xmap.window;
        if (dialog == None) {
            ADD_FAILURE() << "no window \"About...\" appeared";
            return None;
        }
        XSelectInput(dpy_, dialog, FocusChangeMask | StructureNotifyMask);
        XSync(dpy_, False);
        for (;;) {
            Window focus = None;
            int revert = 0;
            XGetInputFocus(dpy_, &focus, &revert);
            if (focus == dialog)
                return dialog;
            if (!NextEvent(&ev, deadline)) {
                ADD_FAILURE() << "the dialog never got the input focus";
                return dialog;
            }
        }
    }

    // Whether the call has returned, waiting for it a generous while.
    bool Closed()
    {
        if (!call_.valid() || call_.wait_for(kGenerous) != std::future_status::ready)
            return false;
        call_.get();
        return true;
    }

    // The mapped top-level windows named "About...".
    std::vector<Window> Dialogs()
    {
        std::vector<Window> found;
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy_, root_, &r, &parent, &children, &n) == 0)
            return found;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable &&
                WindowName(dpy_, children[i]) == "About...")
                found.push_back(children[i]);
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    struct Geometry {
        int x, y, w, h;
    };

    // The dialog's children by name (the icon has none), with their geometry.
    std::map<std::string, Geometry> Children(Window dialog)
    {
        std::map<std::string, Geometry> result;
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(dpy_, dialog, &r, &parent, &children, &n) == 0)
            return result;
        for (unsigned i = 0; i < n; ++i) {
            Window gr;
            int x, y;
            unsigned w, h, border, depth;
            XGetGeometry(dpy_, children[i], &gr, &x, &y, &w, &h, &border, &depth);
            result[WindowName(dpy_, children[i])] = {x, y, static_cast<int>(w),
                                                     static_cast<int>(h)};
        }
        if (children != nullptr)
            XFree(children);
        return result;
    }

    // Screen position of a point of the dialog.
    std::pair<int, int> OnScreen(Window dialog, int x, int y)
    {
        int sx = 0, sy = 0;
        Window child;
        XTranslateCoordinates(dpy_, dialog, root_, x, y, &sx, &sy, &child);
        return {sx, sy};
    }
    std::pair<int, int> CentreOf(Window dialog, const ExpectedControl &c)
    {
        return OnScreen(dialog, c.x + c.w / 2, c.y + c.h / 2);
    }

    static bool Xdo(const std::vector<std::string> &args)
    {
        std::vector<std::string> all{"xdotool"};
        all.insert(all.end(), args.begin(), args.end());
        return xsession::Run(all) == 0;
    }
    static bool Key(const std::string &key) { return Xdo({"key", key}); }
    bool Click(Window dialog, const ExpectedControl &c)
    {
        const auto [x, y] = CentreOf(dialog, c);
        return Xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }
    // Left button pressed over one control and released over another.
    bool Drag(Window dialog, const ExpectedControl &from, const ExpectedControl &to)
    {
        const auto [x1, y1] = CentreOf(dialog, from);
        const auto [x2, y2] = CentreOf(dialog, to);
        return Xdo({"mousemove", std::to_string(x1), std::to_string(y1), "mousedown", "1",
                    "mousemove", std::to_string(x2), std::to_string(y2), "mouseup", "1"});
    }

    void SendCloseBox(Window w)
    {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XSync(dpy_, False);
    }

    std::vector<std::string> OpenedSoFar()
    {
        std::ifstream log(fakeDir_ + "/opened.log");
        std::vector<std::string> lines;
        std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::size_t from = 0, nl;
        while ((nl = all.find('\n', from)) != std::string::npos) {
            lines.push_back(all.substr(from, nl - from));
            from = nl + 1;
        }
        return lines;
    }

    // The next target that the fake xdg-open was started with; "" when none came in time.
    std::string NextOpened()
    {
        const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0)
            return "";
        inotify_add_watch(fd, fakeDir_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE);
        const auto deadline = Clock::now() + kGenerous;
        std::string result;
        for (;;) {
            const auto lines = OpenedSoFar();
            if (lines.size() > linesRead_) {
                result = lines[linesRead_++];
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
                char buf[4096];
                while (read(fd, buf, sizeof buf) > 0) {
                }
            }
        }
        close(fd);
        return result;
    }

    static inline xsession::Xvfb *server_ = nullptr;
    static inline std::string skip_, startError_, fakeDir_;

    Display *dpy_ = nullptr;
    Window root_ = None;
    std::future<void> call_;
    std::size_t linesRead_ = 0;
    int errorsBefore_ = 0;
};

TEST_F(AboutDialog, AppearsCentredOnTopWithItsCaptionAndClosesOnEscape)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);

    Window r;
    int x, y;
    unsigned w, h, border, depth;
    ASSERT_TRUE(XGetGeometry(dpy_, dialog, &r, &x, &y, &w, &h, &border, &depth));
    const auto [sx, sy] = OnScreen(dialog, 0, 0);
    EXPECT_EQ(sx, kDialogX);
    EXPECT_EQ(sy, kDialogY);
    EXPECT_EQ(static_cast<int>(w), kDialogW);
    EXPECT_EQ(static_cast<int>(h), kDialogH);
    // Its frame: one pixel around the client area, darker than the face.
    EXPECT_EQ(border, 1u);
    {
        XImage *corner = XGetImage(dpy_, root_, sx - 1, sy - 1, 1, 1, AllPlanes, ZPixmap);
        ASSERT_NE(corner, nullptr);
        const unsigned long frame = XGetPixel(corner, 0, 0) & 0xFFFFFF;
        XDestroyImage(corner);
        EXPECT_EQ(frame, 0x696969u);
    }

    // Above the others: asked of the window manager, and at the top of the stacking order.
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy_, dialog, XInternAtom(dpy_, "_NET_WM_STATE", False), 0, 32,
                                 False, XA_ATOM, &type, &format, &items, &after, &data),
              Success);
    const Atom above = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    bool hasAbove = false;
    for (unsigned long i = 0; i < items; ++i)
        hasAbove |= reinterpret_cast<Atom *>(data)[i] == above;
    if (data != nullptr)
        XFree(data);
    EXPECT_TRUE(hasAbove);

    Window parent, *children = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(dpy_, root_, &r, &parent, &children, &n));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(children[n - 1], dialog);
    XFree(children);

    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(Dialogs().empty());
}

TEST_F(AboutDialog, StaysAboveAWindowThatIsRaisedOverIt)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);

    // Another client's window over the dialog (there is no window manager on this server).
    Display *other = XOpenDisplay(server_->Display().c_str());
    ASSERT_NE(other, nullptr);
    const Window cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, kScreenWidth,
                                             kScreenHeight, 0, 0, 0);
    XMapRaised(other, cover);
    XSync(other, False);

    // The dialog answers by raising itself: wait for the stacking order to end with it.
    const auto deadline = Clock::now() + kGenerous;
    bool onTop = false;
    XEvent ev;
    while (!onTop) {
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        XQueryTree(dpy_, root_, &r, &parent, &children, &n);
        onTop = n > 0 && children[n - 1] == dialog;
        if (children != nullptr)
            XFree(children);
        if (!onTop && !NextEvent(&ev, deadline))
            break;
    }
    EXPECT_TRUE(onTop);
    XDestroyWindow(other, cover);
    XCloseDisplay(other);

    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
}

TEST_F(AboutDialog, LaysOutEveryControlOfTheTemplateWithItsText)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);
    const auto children = Children(dialog);
    EXPECT_EQ(children.size(), std::size(kAllControls));
    for (const ExpectedControl *c : kAllControls) {
        SCOPED_TRACE(c->name);
        const auto it = children.find(c->name);
        ASSERT_NE(it, children.end()) << "no control named \"" << c->name << "\"";
        EXPECT_EQ(it->second.x, c->x);
        EXPECT_EQ(it->second.y, c->y);
        EXPECT_EQ(it->second.w, c->w);
        EXPECT_EQ(it->second.h, c->h);
    }
    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
}

TEST_F(AboutDialog, DrawsTextsInBlackAndLinksInPureBlueUnderlined)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);
    const Picture pic(dpy_, dialog, kDialogW, kDialogH);
    ASSERT_TRUE(pic.Valid());
    if (const char *dir = std::getenv("SONDRIK_SCREENSHOT_DIR"))
        pic.WritePpm(std::string(dir) + "/about-dialog.ppm");
    const unsigned background = pic.At(2, kDialogH / 2);

    for (const ExpectedControl *c : {&kTitle, &kVersion, &kMaker1, &kMaker2}) {
        SCOPED_TRACE(c->name);
        const Ink ink = InkIn(pic, *c, background);
        EXPECT_GT(ink.black, 0);
        EXPECT_EQ(ink.blue, 0);
        EXPECT_EQ(ink.other, 0);
#if SONDRIK_ABOUT_XFT
        // Anti-aliased: the edges of the letters are shades between black and the face.
        EXPECT_GE(ink.colours.size(), 4u) << "the text is not anti-aliased";
#endif
        // Left-aligned, and about as wide as its text in a font of about 8 points.
        const int len = static_cast<int>(std::string(c->name).size());
        EXPECT_LE(ink.left, c->x + 2);
        EXPECT_GE(ink.Width(), 3 * len);
        EXPECT_LE(ink.Width(), 9 * len);
        EXPECT_LT(ink.right, c->x + c->w - 1) << "the text does not fit its control";
    }
    for (const ExpectedControl *c : {&kMail, &kWeb}) {
        SCOPED_TRACE(c->name);
        const Ink ink = InkIn(pic, *c, background);
        EXPECT_GT(ink.blue, 0);
        EXPECT_EQ(ink.black + ink.other, 0) << "links are drawn in blue only";
        const int len = static_cast<int>(std::string(c->name).size());
        EXPECT_GE(ink.Width(), 3 * len);
        EXPECT_LE(ink.Width(), 9 * len);
        // The underline: the lowest row of ink is one blue stroke under the whole text.
        int run = 0;
        for (int x = ink.left; x <= ink.right && pic.At(x, ink.bottom) == 0x0000FF; ++x)
            ++run;
        EXPECT_EQ(run, ink.Width());
    }
    {
        const Ink icon = InkIn(pic, kIcon, background);
        EXPECT_GE(icon.colours.size(), 6u) << "the icon is missing";
        const Ink ok = InkIn(pic, kOk, background);
        EXPECT_GT(ok.black, 0) << "the OK button is missing";
    }
    // Nothing is drawn outside the controls.
    int stray = 0;
    for (int y = 0; y < kDialogH; ++y)
        for (int x = 0; x < kDialogW; ++x) {
            bool inControl = false;
            for (const ExpectedControl *c : kAllControls)
                inControl |= x >= c->x && x < c->x + c->w && y >= c->y && y < c->y + c->h;
            stray += !inControl && pic.At(x, y) != background;
        }
    EXPECT_EQ(stray, 0);

    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
}

TEST_F(AboutDialog, LinkLabelsShowAHandAndTheTextsKeepTheNormalPointer)
{
#if !SONDRIK_HAVE_XFIXES
    GTEST_SKIP() << "built without Xfixes, which reports the pointer's shape";
#else
    int event = 0, error = 0;
    if (!XFixesQueryExtension(dpy_, &event, &error))
        GTEST_SKIP() << "the server cannot report its cursor";
    const Window dialog = Show();
    ASSERT_NE(dialog, None);

    auto cursorOver = [&](const ExpectedControl &c) {
        const auto [x, y] = CentreOf(dialog, c);
        EXPECT_TRUE(Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
        std::vector<unsigned long> shape;
        if (XFixesCursorImage *img = XFixesGetCursorImage(dpy_)) {
            shape.assign({img->width, img->height, img->xhot, img->yhot});
            shape.insert(shape.end(), img->pixels, img->pixels + img->width * img->height);
            XFree(img);
        }
        return shape;
    };
    const auto overTitle = cursorOver(kTitle);
    const auto overMail = cursorOver(kMail);
    const auto overMaker = cursorOver(kMaker2);
    const auto overWeb = cursorOver(kWeb);
    ASSERT_FALSE(overTitle.empty());
    EXPECT_EQ(overMail, overWeb);
    EXPECT_EQ(overTitle, overMaker);
    EXPECT_NE(overMail, overTitle);

    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
#endif
}

// ---------------------------------------------------------------------------------------

enum class CloseBy { EscapeKey, ReturnKey, OkButton, CloseBox };

class AboutDialogCloses : public AboutDialog, public ::testing::WithParamInterface<CloseBy> {};

TEST_P(AboutDialogCloses, AndTheCallReturns)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);
    switch (GetParam()) {
    case CloseBy::EscapeKey:
        ASSERT_TRUE(Key("Escape"));
        break;
    case CloseBy::ReturnKey:
        ASSERT_TRUE(Key("Return"));
        break;
    case CloseBy::OkButton:
        ASSERT_TRUE(Click(dialog, kOk));
        break;
    case CloseBy::CloseBox:
        SendCloseBox(dialog);
        break;
    }
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(Dialogs().empty());
    EXPECT_TRUE(OpenedSoFar().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, AboutDialogCloses,
                         ::testing::Values(CloseBy::EscapeKey, CloseBy::ReturnKey,
                                           CloseBy::OkButton, CloseBy::CloseBox),
                         [](const auto &info) {
                             switch (info.param) {
                             case CloseBy::EscapeKey: return "EscapeKey";
                             case CloseBy::ReturnKey: return "ReturnKey";
                             case CloseBy::OkButton: return "OkButton";
                             default: return "CloseBox";
                             }
                         });

// ---------------------------------------------------------------------------------------

TEST_F(AboutDialog, ClickingALinkOpensItsTargetAndKeepsTheDialogOpen)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);
    ASSERT_TRUE(Click(dialog, kMail));
    EXPECT_EQ(NextOpened(), "mailto:support@sondrik.example");
    ASSERT_TRUE(Click(dialog, kWeb));
    EXPECT_EQ(NextOpened(), "https://sondrik.example");
    EXPECT_EQ(call_.wait_for(0s), std::future_status::timeout) << "a link closed the dialog";

    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
    EXPECT_EQ(OpenedSoFar().size(), 2u);
}

// A press that ends elsewhere does nothing: not on a link, not on the OK button. A final
// click on a link proves that the dialog handled them all and is still open.
TEST_F(AboutDialog, PressesReleasedElsewhereOpenNothingAndDoNotClose)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);
    ASSERT_TRUE(Drag(dialog, kMail, kVersion)); // off the link
    ASSERT_TRUE(Drag(dialog, kWeb, kMail));     // onto the other link
    ASSERT_TRUE(Drag(dialog, kTitle, kWeb));    // pressed elsewhere, released on a link
    ASSERT_TRUE(Drag(dialog, kOk, kMaker1));    // off the OK button

    ASSERT_TRUE(Click(dialog, kWeb));
    EXPECT_EQ(NextOpened(), "https://sondrik.example");
    EXPECT_EQ(call_.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(Key("Escape"));
    EXPECT_TRUE(Closed());
    EXPECT_EQ(OpenedSoFar(), std::vector<std::string>{"https://sondrik.example"});
}

TEST_F(AboutDialog, SecondCallWhileOpenReturnsAtOnceAndTheNextOneShowsItAgain)
{
    const Window dialog = Show();
    ASSERT_NE(dialog, None);

    auto second = std::async(std::launch::async, [] { RK512_AboutBox(); });
    ASSERT_EQ(second.wait_for(kGenerous), std::future_status::ready)
        << "the second call did not return while the dialog was open";
    EXPECT_EQ(Dialogs().size(), 1u);
    EXPECT_EQ(call_.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(Key("Escape"));
    ASSERT_TRUE(Closed());

    const Window again = Show();
    ASSERT_NE(again, None);
    EXPECT_EQ(Dialogs().size(), 1u);
    ASSERT_TRUE(Click(again, kOk));
    EXPECT_TRUE(Closed());
}

} // namespace
