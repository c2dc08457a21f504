// The About dialog drawn with plain Xlib. The library loads this plugin at run time and calls
// SondrikAboutRun on the thread that asked for the dialog; the call opens its own display
// connection, runs the dialog's event loop and returns when the dialog has been closed.
//
// Every control of the template is a child window of the dialog named after its text, laid
// out from the template's dialog units. The two link labels draw in pure blue, underlined,
// show a pointing hand and open their target with xdg-open when the left button is released
// over the label that it was pressed on.
#include "about/about_dialog.h"
#include "about/about_plugin.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace sondrik::about;

// ---------------------------------------------------------------------------------------
// The icon: 32 x 32 pixels in the 16 standard colours (a PLC module with a serial plug).

enum IconColour : unsigned char {
    kBlack, kMaroon, kGreen, kOlive, kNavy, kPurple, kTeal, kSilver,
    kGrey, kRed, kLime, kYellow, kBlue, kFuchsia, kAqua, kWhite,
    kClear = 0xFF
};

constexpr std::array<unsigned, 16> kIconPalette{
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

using IconPixels = std::array<std::array<unsigned char, kIconSize>, kIconSize>;

IconPixels MakeIcon()
{
    IconPixels p;
    for (auto &row : p)
        row.fill(kClear);
    // Inclusive rectangle.
    auto fill = [&p](int x0, int y0, int x1, int y1, unsigned char c) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                p[y][x] = c;
    };
    auto glyph = [&p](int x0, int y0, const char *const rows[5], unsigned char c) {
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 3; ++x)
                if (rows[y][x] == '#')
                    p[y0 + y][x0 + x] = c;
    };

    // Module body with a raised edge.
    fill(3, 1, 28, 28, kBlack);
    fill(4, 2, 27, 27, kSilver);
    fill(4, 2, 27, 2, kWhite);
    fill(4, 2, 4, 27, kWhite);
    fill(5, 27, 27, 27, kGrey);
    fill(27, 3, 27, 27, kGrey);

    // Name plate "S5".
    fill(6, 4, 25, 11, kNavy);
    static const char *const letterS[5] = {"###", "#..", "###", "..#", "###"};
    static const char *const digit5[5] = {"###", "#..", "##.", "..#", "##."};
    glyph(9, 5, letterS, kWhite);
    glyph(13, 5, digit5, kWhite);
    fill(18, 9, 23, 9, kAqua);

    // Status lamps: run, run, fault.
    const unsigned char lamps[3] = {kLime, kLime, kRed};
    for (int i = 0; i < 3; ++i) {
        const int y = 14 + 4 * i;
        fill(6, y, 10, y + 2, kBlack);
        fill(7, y + 1, 9, y + 1, lamps[i]);
    }

    // Serial plug with its pins, and the cable leaving it.
    fill(13, 14, 24, 22, kGrey);
    fill(14, 15, 23, 21, kBlack);
    for (int x = 15; x <= 21; x += 2)
        p[17][x] = kYellow;
    for (int x = 16; x <= 22; x += 2)
        p[19][x] = kYellow;
    fill(16, 23, 21, 25, kGrey);
    fill(18, 26, 19, 31, kNavy);
    return p;
}

// ---------------------------------------------------------------------------------------
// Opening a link: xdg-open started directly, without a shell, in its own process group and
// with default signal handling; a detached thread reaps it so that no zombie is left.

void OpenTarget(const char *target)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);

    std::string program = "xdg-open";
    std::string argument = target;
    char *argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return;
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child is reaped by whoever reaps the process's children.
    }
}

// ---------------------------------------------------------------------------------------

struct Control {
    const DialogControl *def;
    PixelRect rect;
    Window window = None;
};

class AboutDialog {
public:
    explicit AboutDialog(Display *display);
    ~AboutDialog();
    AboutDialog(const AboutDialog &) = delete;
    AboutDialog &operator=(const AboutDialog &) = delete;

    void Run();

private:
    unsigned long Colour(unsigned rgb);
    bool WindowManagerRunning();
    void CreateWindows();
    void SetWindowManagerHints(int x, int y);
    void TakeFocus();
    void Handle(const XEvent &ev);
    void HandleKey(const XKeyEvent &ev);
    Control *Find(Window w);
    void Draw(const Control &c);
    void DrawText(const Control &c);
    void DrawIcon(const Control &c);
    void DrawButton(const Control &c);
    static bool Inside(const Control &c, int x, int y)
    {
        return x >= 0 && y >= 0 && x < c.rect.w && y < c.rect.h;
    }

    Display *dpy_;
    int screen_;
    Window root_;
    Window top_ = None;
    GC gc_ = nullptr;
    XFontStruct *font_ = nullptr;
    Cursor hand_ = None;
    std::vector<unsigned long> allocated_;
    unsigned long face_, text_, link_, highlight_, shadow_, darkShadow_;
    std::array<unsigned long, 16> palette_{};
    IconPixels icon_ = MakeIcon();
    std::vector<Control> controls_;
    Atom wmProtocols_, wmDelete_;
    bool windowManager_ = false;

    bool done_ = false;
    bool shown_ = false;
    bool focused_ = false;
    Window pressedLink_ = None;
    bool buttonHeld_ = false;
    bool buttonSunken_ = false;
};

AboutDialog::AboutDialog(Display *display)
    : dpy_(display), screen_(DefaultScreen(display)), root_(RootWindow(display, screen_))
{
    face_ = Colour(0xF0F0F0);
    text_ = Colour(0x000000);
    link_ = Colour(0x0000FF);
    highlight_ = Colour(0xFFFFFF);
    shadow_ = Colour(0xA0A0A0);
    darkShadow_ = Colour(0x696969);
    for (std::size_t i = 0; i < kIconPalette.size(); ++i)
        palette_[i] = Colour(kIconPalette[i]);

    // The template's 8 point sans serif; any core font of about that size will do.
    static const char *const fonts[] = {
        "-*-helvetica-medium-r-normal--11-*-*-*-p-*-iso8859-1",
        "-*-helvetica-medium-r-normal--12-*-*-*-p-*-iso8859-1",
        "-*-*-medium-r-normal--11-*-*-*-p-*-iso8859-1",
        "-misc-fixed-medium-r-semicondensed--13-*-*-*-*-*-iso8859-1",
        "6x13",
        "fixed",
    };
    for (const char *name : fonts) {
        font_ = XLoadQueryFont(dpy_, name);
        if (font_ != nullptr)
            break;
    }
    hand_ = XCreateFontCursor(dpy_, XC_hand2);
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    windowManager_ = WindowManagerRunning();
    CreateWindows();
}

AboutDialog::~AboutDialog()
{
    if (top_ != None)
        XDestroyWindow(dpy_, top_);
    if (gc_ != nullptr)
        XFreeGC(dpy_, gc_);
    if (font_ != nullptr)
        XFreeFont(dpy_, font_);
    if (hand_ != None)
        XFreeCursor(dpy_, hand_);
    if (!allocated_.empty())
        XFreeColors(dpy_, DefaultColormap(dpy_, screen_), allocated_.data(),
                    static_cast<int>(allocated_.size()), 0);
    XSync(dpy_, False);
}

unsigned long AboutDialog::Colour(unsigned rgb)
{
    XColor c{};
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &c)) {
        allocated_.push_back(c.pixel);
        return c.pixel;
    }
    const unsigned brightness = ((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF);
    return brightness > 3 * 0x80 ? WhitePixel(dpy_, screen_) : BlackPixel(dpy_, screen_);
}

// An EWMH window manager announces itself on the root window.
bool AboutDialog::WindowManagerRunning()
{
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    const int rc = XGetWindowProperty(dpy_, root_, check, 0, 1, False, XA_WINDOW, &type, &format,
                                      &items, &after, &data);
    const bool running = rc == Success && type == XA_WINDOW && items == 1;
    if (data != nullptr)
        XFree(data);
    return running;
}

void AboutDialog::CreateWindows()
{
    const int width = DialogPixelWidth();
    const int height = DialogPixelHeight();
    const Point at = CentreOnScreen(width, height, DisplayWidth(dpy_, screen_),
                                    DisplayHeight(dpy_, screen_));

    XSetWindowAttributes attrs{};
    attrs.background_pixel = face_;
    attrs.border_pixel = text_;
    attrs.event_mask = ExposureMask | KeyPressMask | FocusChangeMask | StructureNotifyMask |
                       VisibilityChangeMask;
    top_ = XCreateWindow(dpy_, root_, at.x, at.y, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
    SetWindowManagerHints(at.x, at.y);

    XGCValues values{};
    values.foreground = text_;
    values.background = face_;
    values.graphics_exposures = False;
    unsigned long mask = GCForeground | GCBackground | GCGraphicsExposures;
    if (font_ != nullptr) {
        values.font = font_->fid;
        mask |= GCFont;
    }
    gc_ = XCreateGC(dpy_, top_, mask, &values);
    if (font_ == nullptr)
        font_ = XQueryFont(dpy_, XGContextFromGC(gc_));

    controls_.reserve(kControls.size());
    for (const DialogControl &def : kControls) {
        Control c{&def, ControlRect(def)};
        XSetWindowAttributes ca{};
        ca.background_pixel = face_;
        ca.event_mask = ExposureMask;
        unsigned long cmask = CWBackPixel | CWEventMask;
        switch (def.kind) {
        case ControlKind::Link:
            ca.event_mask |= ButtonPressMask | ButtonReleaseMask;
            ca.cursor = hand_;
            cmask |= CWCursor;
            break;
        case ControlKind::DefaultButton:
            ca.event_mask |= ButtonPressMask | ButtonReleaseMask | Button1MotionMask;
            break;
        default:
            break;
        }
        c.window = XCreateWindow(dpy_, top_, c.rect.x, c.rect.y, static_cast<unsigned>(c.rect.w),
                                 static_cast<unsigned>(c.rect.h), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, cmask, &ca);
        if (def.text[0] != '\0')
            XStoreName(dpy_, c.window, def.text);
        controls_.push_back(c);
    }
    XMapSubwindows(dpy_, top_);
}

void AboutDialog::SetWindowManagerHints(int x, int y)
{
    const int width = DialogPixelWidth();
    const int height = DialogPixelHeight();

    XStoreName(dpy_, top_, kCaption);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    XChangeProperty(dpy_, top_, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(kCaption),
                    static_cast<int>(std::strlen(kCaption)));

    // Placed by the program, fixed in size (a dialog frame cannot be resized).
    XSizeHints *size = XAllocSizeHints();
    if (size != nullptr) {
        size->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize | PWinGravity;
        size->x = x;
        size->y = y;
        size->width = size->min_width = size->max_width = width;
        size->height = size->min_height = size->max_height = height;
        size->win_gravity = NorthWestGravity;
        XSetWMNormalHints(dpy_, top_, size);
        XFree(size);
    }
    XWMHints *wm = XAllocWMHints();
    if (wm != nullptr) {
        wm->flags = InputHint | StateHint;
        wm->input = True;
        wm->initial_state = NormalState;
        XSetWMHints(dpy_, top_, wm);
        XFree(wm);
    }
    XClassHint *cls = XAllocClassHint();
    if (cls != nullptr) {
        std::string name = "sondrik-about", klass = "Sondrik";
        cls->res_name = name.data();
        cls->res_class = klass.data();
        XSetClassHint(dpy_, top_, cls);
        XFree(cls);
    }
    Atom protocols[] = {wmDelete_};
    XSetWMProtocols(dpy_, top_, protocols, 1);

    // A dialog, kept above other windows.
    const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XChangeProperty(dpy_, top_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&type), 1);
    const Atom above = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(dpy_, top_, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&above), 1);

    // Move and close only; frame with caption and system menu.
    const long motif[5] = {1 | 2, 4 | 32, 2 | 8 | 16, 0, 0};
    const Atom motifAtom = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(dpy_, top_, motifAtom, motifAtom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(motif), 5);

    // The icon for the frame and task lists, as ARGB (format 32 travels as longs).
    std::vector<long> argb;
    argb.reserve(2 + kIconSize * kIconSize);
    argb.push_back(kIconSize);
    argb.push_back(kIconSize);
    for (const auto &row : icon_)
        for (unsigned char c : row)
            argb.push_back(c == kClear ? 0L : static_cast<long>(0xFF000000u | kIconPalette[c]));
    XChangeProperty(dpy_, top_, XInternAtom(dpy_, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(argb.data()),
                    static_cast<int>(argb.size()));
}

void AboutDialog::TakeFocus()
{
    if (windowManager_) {
        // Ask the window manager, which may hold its own view of the focus.
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = top_;
        ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 1; // from an application
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
        XSetInputFocus(dpy_, top_, RevertToPointerRoot, CurrentTime);
    }
}

void AboutDialog::Run()
{
    XMapRaised(dpy_, top_);
    while (!done_) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        Handle(ev);
    }
}

Control *AboutDialog::Find(Window w)
{
    for (Control &c : controls_)
        if (c.window == w)
            return &c;
    return nullptr;
}

void AboutDialog::Handle(const XEvent &ev)
{
    if (ev.xany.window == top_) {
        switch (ev.type) {
        case Expose:
            if (ev.xexpose.count == 0 && !shown_) {
                // First showing: draw every control before taking the focus, so that the
                // dialog is complete by the time anyone sees it focused.
                shown_ = true;
                for (const Control &c : controls_)
                    Draw(c);
                TakeFocus();
            }
            break;
        case KeyPress:
            HandleKey(ev.xkey);
            break;
        case FocusIn:
        case FocusOut:
            if (ev.xfocus.detail != NotifyPointer && ev.xfocus.detail != NotifyInferior) {
                focused_ = ev.type == FocusIn;
                for (const Control &c : controls_)
                    if (c.def->kind == ControlKind::DefaultButton)
                        Draw(c);
            }
            break;
        case VisibilityNotify:
            // Without a window manager nobody keeps the dialog on top but the dialog.
            if (!windowManager_ && ev.xvisibility.state != VisibilityUnobscured)
                XRaiseWindow(dpy_, top_);
            break;
        case ClientMessage:
            if (ev.xclient.message_type == wmProtocols_ && ev.xclient.format == 32 &&
                static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_)
                done_ = true;
            break;
        case DestroyNotify:
            top_ = None; // destroyed from outside: nothing left to show
            done_ = true;
            break;
        default:
            break;
        }
        return;
    }

    Control *c = Find(ev.xany.window);
    if (c == nullptr)
        return;
    switch (ev.type) {
    case Expose:
        if (ev.xexpose.count == 0 && shown_)
            Draw(*c);
        break;
    case ButtonPress:
        if (ev.xbutton.button != Button1)
            break;
        if (c->def->kind == ControlKind::Link) {
            pressedLink_ = c->window;
        } else if (c->def->kind == ControlKind::DefaultButton) {
            buttonHeld_ = buttonSunken_ = true;
            Draw(*c);
        }
        break;
    case MotionNotify:
        if (c->def->kind == ControlKind::DefaultButton && buttonHeld_) {
            const bool inside = Inside(*c, ev.xmotion.x, ev.xmotion.y);
            if (inside != buttonSunken_) {
                buttonSunken_ = inside;
                Draw(*c);
            }
        }
        break;
    case ButtonRelease:
        if (ev.xbutton.button != Button1)
            break;
        // The press took an implicit grab, so the release comes to the window that was
        // pressed, with coordinates relative to it: inside means released over it.
        if (c->def->kind == ControlKind::Link) {
            if (pressedLink_ == c->window && Inside(*c, ev.xbutton.x, ev.xbutton.y))
                OpenTarget(c->def->target);
            pressedLink_ = None;
        } else if (c->def->kind == ControlKind::DefaultButton && buttonHeld_) {
            buttonHeld_ = buttonSunken_ = false;
            if (Inside(*c, ev.xbutton.x, ev.xbutton.y))
                done_ = true;
            else
                Draw(*c);
        }
        break;
    default:
        break;
    }
}

void AboutDialog::HandleKey(const XKeyEvent &ev)
{
    XKeyEvent copy = ev;
    switch (XLookupKeysym(&copy, 0)) {
    case XK_Escape:   // cancel
    case XK_Return:   // the default button
    case XK_KP_Enter:
    case XK_space:    // the focused button
    case XK_o:        // the button's mnemonic
    case XK_O:
        done_ = true;
        break;
    default:
        break;
    }
}

void AboutDialog::Draw(const Control &c)
{
    switch (c.def->kind) {
    case ControlKind::Text:
    case ControlKind::Link:
        DrawText(c);
        break;
    case ControlKind::Icon:
        DrawIcon(c);
        break;
    case ControlKind::DefaultButton:
        DrawButton(c);
        break;
    }
}

void AboutDialog::DrawText(const Control &c)
{
    const char *text = c.def->text;
    const int len = static_cast<int>(std::strlen(text));
    const int baseline = font_ != nullptr ? font_->ascent : c.rect.h - 2;
    const bool link = c.def->kind == ControlKind::Link;
    XSetForeground(dpy_, gc_, link ? link_ : text_);
    XDrawString(dpy_, c.window, gc_, 0, baseline, text, len);
    if (link) {
        const int width = font_ != nullptr ? XTextWidth(font_, text, len) : 0;
        const int y = std::min(baseline + 1, c.rect.h - 1);
        if (width > 0)
            XDrawLine(dpy_, c.window, gc_, 0, y, width - 1, y);
    }
}

void AboutDialog::DrawIcon(const Control &c)
{
    // Runs of one colour, row by row.
    for (int y = 0; y < kIconSize; ++y) {
        int x = 0;
        while (x < kIconSize) {
            const unsigned char colour = icon_[y][x];
            int end = x + 1;
            while (end < kIconSize && icon_[y][end] == colour)
                ++end;
            if (colour != kClear) {
                XSetForeground(dpy_, gc_, palette_[colour]);
                XFillRectangle(dpy_, c.window, gc_, x, y, static_cast<unsigned>(end - x), 1);
            }
            x = end;
        }
    }
}

void AboutDialog::DrawButton(const Control &c)
{
    const int w = c.rect.w, h = c.rect.h;
    auto line = [this, &c](unsigned long colour, int x0, int y0, int x1, int y1) {
        XSetForeground(dpy_, gc_, colour);
        XDrawLine(dpy_, c.window, gc_, x0, y0, x1, y1);
    };
    XSetForeground(dpy_, gc_, face_);
    XFillRectangle(dpy_, c.window, gc_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));

    // The default button's black outline, then a raised or a pressed edge inside it.
    XSetForeground(dpy_, gc_, text_);
    XDrawRectangle(dpy_, c.window, gc_, 0, 0, static_cast<unsigned>(w - 1),
                   static_cast<unsigned>(h - 1));
    if (buttonSunken_) {
        XSetForeground(dpy_, gc_, shadow_);
        XDrawRectangle(dpy_, c.window, gc_, 1, 1, static_cast<unsigned>(w - 3),
                       static_cast<unsigned>(h - 3));
    } else {
        line(highlight_, 1, 1, w - 3, 1);
        line(highlight_, 1, 1, 1, h - 3);
        line(darkShadow_, 1, h - 2, w - 2, h - 2);
        line(darkShadow_, w - 2, 1, w - 2, h - 2);
        line(shadow_, 2, h - 3, w - 3, h - 3);
        line(shadow_, w - 3, 2, w - 3, h - 3);
    }

    // The caption without its "&", the mnemonic letter underlined.
    std::string caption;
    int mnemonic = -1;
    for (const char *p = c.def->text; *p != '\0'; ++p) {
        if (*p == '&' && p[1] != '\0') {
            ++p;
            if (*p != '&')
                mnemonic = static_cast<int>(caption.size());
        }
        caption.push_back(*p);
    }
    const int len = static_cast<int>(caption.size());
    const int shift = buttonSunken_ ? 1 : 0;
    int textWidth = 0, ascent = h / 2, descent = 0;
    if (font_ != nullptr) {
        textWidth = XTextWidth(font_, caption.c_str(), len);
        ascent = font_->ascent;
        descent = font_->descent;
    }
    const int x = (w - textWidth) / 2 + shift;
    const int baseline = (h - ascent - descent) / 2 + ascent + shift;
    XSetForeground(dpy_, gc_, text_);
    XDrawString(dpy_, c.window, gc_, x, baseline, caption.c_str(), len);
    if (mnemonic >= 0 && font_ != nullptr) {
        const int from = x + XTextWidth(font_, caption.c_str(), mnemonic);
        const int to = from + XTextWidth(font_, caption.c_str() + mnemonic, 1) - 1;
        XDrawLine(dpy_, c.window, gc_, from, baseline + 1, to, baseline + 1);
    }

    // The focus mark: a dotted rectangle inside the edge.
    if (focused_) {
        XGCValues dotted{};
        dotted.line_style = LineOnOffDash;
        dotted.dashes = 1;
        XChangeGC(dpy_, gc_, GCLineStyle | GCDashList, &dotted);
        XDrawRectangle(dpy_, c.window, gc_, 4, 4, static_cast<unsigned>(w - 9),
                       static_cast<unsigned>(h - 9));
        dotted.line_style = LineSolid;
        XChangeGC(dpy_, gc_, GCLineStyle, &dotted);
    }
}

struct DisplayCloser {
    void operator()(Display *d) const { XCloseDisplay(d); }
};

} // namespace

extern "C" __attribute__((visibility("default"))) int SondrikAboutRun(void)
{
    try {
        std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
        if (!display)
            return kAboutNoDisplay;
        // Programs that a link starts must not inherit the connection.
        const int fd = ConnectionNumber(display.get());
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        AboutDialog dialog(display.get());
        dialog.Run();
    } catch (...) {
    }
    return kAboutShown;
}
