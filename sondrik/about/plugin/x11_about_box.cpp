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
#if SONDRIK_ABOUT_XFT
#include <X11/Xft/Xft.h>
#endif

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

constexpr int kFrame = 1; // border of the dialog window, pixels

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
// What every control of one dialog draws with: the connection, one graphics context, the
// font and the colours. Text goes through Xft (an anti-aliased sans-serif found by
// fontconfig) where the plugin was built with it and the server renders it, else through a
// core font.
struct DrawContext {
    Display *dpy = nullptr;
    GC gc = nullptr;
    XFontStruct *font = nullptr;
    Cursor hand = None;
    unsigned long face = 0, text = 0, link = 0, highlight = 0, shadow = 0, darkShadow = 0;
#if SONDRIK_ABOUT_XFT
    XftFont *xft = nullptr;
    Visual *visual = nullptr;
    Colormap colormap = None;
    XftColor xftText{}, xftLink{};
#endif

    int Ascent() const
    {
#if SONDRIK_ABOUT_XFT
        if (xft != nullptr)
            return xft->ascent;
#endif
        return font != nullptr ? font->ascent : 10;
    }
    int Descent() const
    {
#if SONDRIK_ABOUT_XFT
        if (xft != nullptr)
            return xft->descent;
#endif
        return font != nullptr ? font->descent : 2;
    }
    // The advance of the text, or how far its ink reaches when that is further.
    int Width(const char *s, int len) const
    {
#if SONDRIK_ABOUT_XFT
        if (xft != nullptr) {
            XGlyphInfo info{};
            XftTextExtents8(dpy, xft, reinterpret_cast<const FcChar8 *>(s), len, &info);
            return std::max<int>(info.xOff, info.width - info.x);
        }
#endif
        return font != nullptr ? XTextWidth(font, s, len) : 6 * len;
    }
    void Text(Window w, int x, int baseline, const char *s, int len, bool isLink) const
    {
#if SONDRIK_ABOUT_XFT
        if (xft != nullptr) {
            if (XftDraw *draw = XftDrawCreate(dpy, w, visual, colormap)) {
                XftDrawString8(draw, isLink ? &xftLink : &xftText, xft, x, baseline,
                               reinterpret_cast<const FcChar8 *>(s), len);
                XftDrawDestroy(draw);
            }
            return;
        }
#endif
        XSetForeground(dpy, gc, isLink ? link : text);
        XDrawString(dpy, w, gc, x, baseline, s, len);
    }
};

// A child window of the dialog, named after its text so that it can be found by it.
Window CreateControlWindow(const DrawContext &ctx, Window parent, const PixelRect &r,
                           const char *name, long events, Cursor cursor = None)
{
    XSetWindowAttributes attrs{};
    attrs.background_pixel = ctx.face;
    attrs.event_mask = events;
    attrs.cursor = cursor;
    const unsigned long mask = CWBackPixel | CWEventMask | (cursor != None ? CWCursor : 0);
    const Window w = XCreateWindow(ctx.dpy, parent, r.x, r.y, static_cast<unsigned>(r.w),
                                   static_cast<unsigned>(r.h), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, mask, &attrs);
    if (name != nullptr && name[0] != '\0')
        XStoreName(ctx.dpy, w, name);
    return w;
}

// A static text drawn with its own colour on the dialog's background.
class TWndLabel {
public:
    TWndLabel(const DrawContext &ctx, Window parent, const DialogControl &def,
              long events = ExposureMask, Cursor cursor = None)
        : ctx_(ctx), def_(def), rect_(ControlRect(def)),
          window_(CreateControlWindow(ctx, parent, rect_, def.text, events, cursor)),
          textColour_(ctx.text)
    {
    }
    virtual ~TWndLabel() = default; // the window goes with the dialog's
    TWndLabel(const TWndLabel &) = delete;
    TWndLabel &operator=(const TWndLabel &) = delete;

    Window Handle() const { return window_; }

    // The left button's press goes to MouseDown, its release to MouseUp; the rest is ignored.
    void MouseMessage(const XEvent &ev)
    {
        if (ev.type == ButtonPress && ev.xbutton.button == Button1)
            MouseDown(ev.xbutton.x, ev.xbutton.y);
        else if (ev.type == ButtonRelease && ev.xbutton.button == Button1)
            MouseUp(ev.xbutton.x, ev.xbutton.y);
    }

    // Left-aligned, on the top line of the control.
    virtual void Paint()
    {
        const int len = static_cast<int>(std::strlen(def_.text));
        ctx_.Text(window_, 0, Baseline(), def_.text, len, textColour_ == ctx_.link && ctx_.link != ctx_.text);
    }

protected:
    virtual void MouseDown(int, int) {}
    virtual void MouseUp(int, int) {}

    int Baseline() const { return std::min(ctx_.Ascent(), rect_.h - 2); }
    bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < rect_.w && y < rect_.h; }

    const DrawContext &ctx_;
    const DialogControl &def_;
    PixelRect rect_;
    Window window_;
    unsigned long textColour_;
};

// A link: pure blue, underlined, a pointing hand over it. It opens its target when the left
// button is released over the label that it was pressed on.
class TURLLabel : public TWndLabel {
public:
    TURLLabel(const DrawContext &ctx, Window parent, const DialogControl &def)
        : TWndLabel(ctx, parent, def, ExposureMask | ButtonPressMask | ButtonReleaseMask,
                    ctx.hand),
          target_(def.target != nullptr ? def.target : def.text)
    {
        textColour_ = ctx.link;
    }

    void Paint() override
    {
        TWndLabel::Paint();
        const int width = ctx_.Width(def_.text, static_cast<int>(std::strlen(def_.text)));
        // Under the whole text and below its descenders, within the control.
        const int y = std::min(Baseline() + std::max(ctx_.Descent() - 1, 1), rect_.h - 1);
        XSetForeground(ctx_.dpy, ctx_.gc, ctx_.link);
        if (width > 0)
            XDrawLine(ctx_.dpy, window_, ctx_.gc, 0, y, width - 1, y);
    }

protected:
    void MouseDown(int, int) override { pressed_ = true; }

    // The press took an implicit grab, so the release comes here wherever it happens, with
    // coordinates relative to this label: inside means released over it.
    void MouseUp(int x, int y) override
    {
        if (pressed_ && Inside(x, y))
            OpenTarget(target_.c_str());
        pressed_ = false;
    }

private:
    std::string target_;
    bool pressed_ = false;
};

// ---------------------------------------------------------------------------------------

class TAboutBox {
public:
    explicit TAboutBox(Display *display);
    ~TAboutBox();
    TAboutBox(const TAboutBox &) = delete;
    TAboutBox &operator=(const TAboutBox &) = delete;

    // The modal loop: returns when the dialog has been closed.
    void Run();

private:
    unsigned long Colour(unsigned rgb);
    void OpenXftFont();
    bool HasXftFont() const
    {
#if SONDRIK_ABOUT_XFT
        return ctx_.xft != nullptr;
#else
        return false;
#endif
    }
    bool WindowManagerRunning();
    void CreateWindows();
    void SetWindowManagerHints(int x, int y);
    void TakeFocus();
    void Handle(const XEvent &ev);
    void HandleKey(const XKeyEvent &ev);
    void HandleButton(const XEvent &ev);
    void PaintAll();
    void PaintIcon();
    void PaintButton();
    bool InsideButton(int x, int y) const
    {
        return x >= 0 && y >= 0 && x < buttonRect_.w && y < buttonRect_.h;
    }

    Display *dpy_;
    int screen_;
    Window root_;
    Window top_ = None;
    DrawContext ctx_;
    std::vector<unsigned long> allocated_;
    std::array<unsigned long, 16> palette_{};
    IconPixels icon_ = MakeIcon();
    Atom wmProtocols_, wmDelete_;
    bool windowManager_ = false;
    bool fontLoaded_ = false; // else the server's default font, only queried

    std::vector<std::unique_ptr<TWndLabel>> labels_;
    Window iconWindow_ = None, button_ = None;
    PixelRect buttonRect_{};
    const char *buttonText_ = "";

    bool done_ = false;
    bool shown_ = false;
    bool focused_ = false;
    bool buttonHeld_ = false;
    bool buttonSunken_ = false;
};

TAboutBox::TAboutBox(Display *display)
    : dpy_(display), screen_(DefaultScreen(display)), root_(RootWindow(display, screen_))
{
    ctx_.dpy = dpy_;
    ctx_.face = Colour(0xF0F0F0);
    ctx_.text = Colour(0x000000);
    ctx_.link = Colour(0x0000FF);
    ctx_.highlight = Colour(0xFFFFFF);
    ctx_.shadow = Colour(0xA0A0A0);
    ctx_.darkShadow = Colour(0x696969);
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
    OpenXftFont();
    for (const char *name : fonts) {
        if (HasXftFont())
            break;
        ctx_.font = XLoadQueryFont(dpy_, name);
        if (ctx_.font != nullptr)
            break;
    }
    fontLoaded_ = ctx_.font != nullptr;
    ctx_.hand = XCreateFontCursor(dpy_, XC_hand2);
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    windowManager_ = WindowManagerRunning();
    CreateWindows();
}

TAboutBox::~TAboutBox()
{
    labels_.clear();
    if (top_ != None)
        XDestroyWindow(dpy_, top_);
    if (ctx_.gc != nullptr)
        XFreeGC(dpy_, ctx_.gc);
#if SONDRIK_ABOUT_XFT
    if (ctx_.xft != nullptr) {
        XftColorFree(dpy_, ctx_.visual, ctx_.colormap, &ctx_.xftText);
        XftColorFree(dpy_, ctx_.visual, ctx_.colormap, &ctx_.xftLink);
        XftFontClose(dpy_, ctx_.xft);
    }
#endif
    if (ctx_.font != nullptr && fontLoaded_)
        XFreeFont(dpy_, ctx_.font);
    else if (ctx_.font != nullptr)
        XFreeFontInfo(nullptr, ctx_.font, 0);
    if (ctx_.hand != None)
        XFreeCursor(dpy_, ctx_.hand);
    if (!allocated_.empty())
        XFreeColors(dpy_, DefaultColormap(dpy_, screen_), allocated_.data(),
                    static_cast<int>(allocated_.size()), 0);
    XSync(dpy_, False);
}

unsigned long TAboutBox::Colour(unsigned rgb)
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

// The template's 8 point sans serif as an anti-aliased font: the largest pixel size up to
// 11 (8 points at 96 dots per inch) whose lines fit a text control's 13 pixels. Without
// the render extension, or without any such font, the core font stays.
void TAboutBox::OpenXftFont()
{
#if SONDRIK_ABOUT_XFT
    if (!XftDefaultHasRender(dpy_))
        return;
    // No cache of closed fonts: they go at once, not when the connection closes. Freed at
    // that late point they would leave the render library's record of this connection
    // behind, and a later connection at the same address would inherit it.
    if (FcPattern *defaults = FcPatternCreate()) {
        FcPatternAddInteger(defaults, XFT_MAX_UNREF_FONTS, 0);
        if (!XftDefaultSet(dpy_, defaults))
            FcPatternDestroy(defaults);
    }
    ctx_.visual = DefaultVisual(dpy_, screen_);
    ctx_.colormap = DefaultColormap(dpy_, screen_);
    const int lineHeight = DuToPxY(8);
    for (int pixels = 11; pixels >= 9 && ctx_.xft == nullptr; --pixels) {
        const std::string pattern = "sans-serif:pixelsize=" + std::to_string(pixels) + ":antialias=true";
        XftFont *font = XftFontOpenName(dpy_, screen_, pattern.c_str());
        if (font == nullptr)
            continue;
        if (font->ascent + font->descent <= lineHeight || pixels == 9)
            ctx_.xft = font;
        else
            XftFontClose(dpy_, font);
    }
    if (ctx_.xft == nullptr)
        return;
    auto colour = [this](unsigned short r, unsigned short g, unsigned short b, XftColor *out) {
        XRenderColor c{r, g, b, 0xFFFF};
        return XftColorAllocValue(dpy_, ctx_.visual, ctx_.colormap, &c, out) != 0;
    };
    if (!colour(0, 0, 0, &ctx_.xftText) || !colour(0, 0, 0xFFFF, &ctx_.xftLink)) {
        XftFontClose(dpy_, ctx_.xft);
        ctx_.xft = nullptr;
    }
#endif
}

// An EWMH window manager announces itself on the root window.
bool TAboutBox::WindowManagerRunning()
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

void TAboutBox::CreateWindows()
{
    const int width = DialogPixelWidth();
    const int height = DialogPixelHeight();
    // The dialog's frame: a 1-pixel border around the client area, centred with it.
    const Point at = CentreOnScreen(width + 2 * kFrame, height + 2 * kFrame, DisplayWidth(dpy_, screen_),
                                    DisplayHeight(dpy_, screen_));

    XSetWindowAttributes attrs{};
    attrs.background_pixel = ctx_.face;
    attrs.border_pixel = ctx_.darkShadow;
    attrs.event_mask = ExposureMask | KeyPressMask | FocusChangeMask | StructureNotifyMask |
                       VisibilityChangeMask;
    top_ = XCreateWindow(dpy_, root_, at.x, at.y, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), static_cast<unsigned>(kFrame), CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
    SetWindowManagerHints(at.x, at.y);

    XGCValues values{};
    values.foreground = ctx_.text;
    values.background = ctx_.face;
    values.graphics_exposures = False;
    unsigned long mask = GCForeground | GCBackground | GCGraphicsExposures;
    if (ctx_.font != nullptr) {
        values.font = ctx_.font->fid;
        mask |= GCFont;
    }
    ctx_.gc = XCreateGC(dpy_, top_, mask, &values);
    if (ctx_.font == nullptr && !HasXftFont())
        ctx_.font = XQueryFont(dpy_, XGContextFromGC(ctx_.gc));

    for (const DialogControl &def : kControls) {
        switch (def.kind) {
        case ControlKind::Text:
            labels_.push_back(std::make_unique<TWndLabel>(ctx_, top_, def));
            break;
        case ControlKind::Link:
            labels_.push_back(std::make_unique<TURLLabel>(ctx_, top_, def));
            break;
        case ControlKind::Icon:
            iconWindow_ = CreateControlWindow(ctx_, top_, ControlRect(def), def.text, ExposureMask);
            break;
        case ControlKind::DefaultButton:
            buttonRect_ = ControlRect(def);
            buttonText_ = def.text;
            button_ = CreateControlWindow(ctx_, top_, buttonRect_, def.text,
                                          ExposureMask | ButtonPressMask | ButtonReleaseMask |
                                              Button1MotionMask);
            break;
        }
    }
    XMapSubwindows(dpy_, top_);
}

void TAboutBox::SetWindowManagerHints(int x, int y)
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

void TAboutBox::TakeFocus()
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

void TAboutBox::Run()
{
    XMapRaised(dpy_, top_);
    while (!done_) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        Handle(ev);
    }
}

void TAboutBox::PaintAll()
{
    for (const auto &label : labels_)
        label->Paint();
    PaintIcon();
    PaintButton();
}

void TAboutBox::Handle(const XEvent &ev)
{
    const Window w = ev.xany.window;
    if (w == top_) {
        switch (ev.type) {
        case Expose:
            if (ev.xexpose.count == 0 && !shown_) {
                // First showing: draw every control before taking the focus, so that the
                // dialog is complete by the time anyone sees it focused.
                shown_ = true;
                PaintAll();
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
                PaintButton();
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

    // Controls repaint on exposure once the first full paint has been done.
    const bool expose = ev.type == Expose && ev.xexpose.count == 0 && shown_;
    if (w == button_) {
        if (expose)
            PaintButton();
        else
            HandleButton(ev);
        return;
    }
    if (w == iconWindow_) {
        if (expose)
            PaintIcon();
        return;
    }
    for (const auto &label : labels_)
        if (label->Handle() == w) {
            if (expose)
                label->Paint();
            else
                label->MouseMessage(ev);
            return;
        }
}

// Pressed on the button, it shows pressed while the pointer stays over it, and closes the
// dialog when released over it.
void TAboutBox::HandleButton(const XEvent &ev)
{
    switch (ev.type) {
    case ButtonPress:
        if (ev.xbutton.button == Button1) {
            buttonHeld_ = buttonSunken_ = true;
            PaintButton();
        }
        break;
    case MotionNotify:
        if (buttonHeld_ && InsideButton(ev.xmotion.x, ev.xmotion.y) != buttonSunken_) {
            buttonSunken_ = !buttonSunken_;
            PaintButton();
        }
        break;
    case ButtonRelease:
        if (ev.xbutton.button == Button1 && buttonHeld_) {
            buttonHeld_ = buttonSunken_ = false;
            if (InsideButton(ev.xbutton.x, ev.xbutton.y))
                done_ = true;
            else
                PaintButton();
        }
        break;
    default:
        break;
    }
}

void TAboutBox::HandleKey(const XKeyEvent &ev)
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

void TAboutBox::PaintIcon()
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
                XSetForeground(dpy_, ctx_.gc, palette_[colour]);
                XFillRectangle(dpy_, iconWindow_, ctx_.gc, x, y, static_cast<unsigned>(end - x), 1);
            }
            x = end;
        }
    }
}

void TAboutBox::PaintButton()
{
    const int w = buttonRect_.w, h = buttonRect_.h;
    Display *d = dpy_;
    GC gc = ctx_.gc;
    auto line = [d, gc, this](unsigned long colour, int x0, int y0, int x1, int y1) {
        XSetForeground(d, gc, colour);
        XDrawLine(d, button_, gc, x0, y0, x1, y1);
    };
    XSetForeground(d, gc, ctx_.face);
    XFillRectangle(d, button_, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));

    // The default button's black outline, then a raised or a pressed edge inside it.
    XSetForeground(d, gc, ctx_.text);
    XDrawRectangle(d, button_, gc, 0, 0, static_cast<unsigned>(w - 1), static_cast<unsigned>(h - 1));
    if (buttonSunken_) {
        XSetForeground(d, gc, ctx_.shadow);
        XDrawRectangle(d, button_, gc, 1, 1, static_cast<unsigned>(w - 3),
                       static_cast<unsigned>(h - 3));
    } else {
        line(ctx_.highlight, 1, 1, w - 3, 1);
        line(ctx_.highlight, 1, 1, 1, h - 3);
        line(ctx_.darkShadow, 1, h - 2, w - 2, h - 2);
        line(ctx_.darkShadow, w - 2, 1, w - 2, h - 2);
        line(ctx_.shadow, 2, h - 3, w - 3, h - 3);
        line(ctx_.shadow, w - 3, 2, w - 3, h - 3);
    }

    // The caption without its "&", the mnemonic letter underlined.
    std::string caption;
    int mnemonic = -1;
    for (const char *p = buttonText_; *p != '\0'; ++p) {
        if (*p == '&' && p[1] != '\0') {
            ++p;
            if (*p != '&')
                mnemonic = static_cast<int>(caption.size());
        }
        caption.push_back(*p);
    }
    const int len = static_cast<int>(caption.size());
    const int shift = buttonSunken_ ? 1 : 0;
    const int textWidth = ctx_.Width(caption.c_str(), len);
    const int ascent = ctx_.Ascent(), descent = ctx_.Descent();
    const int x = (w - textWidth) / 2 + shift;
    const int baseline = (h - ascent - descent) / 2 + ascent + shift;
    ctx_.Text(button_, x, baseline, caption.c_str(), len, false);
    if (mnemonic >= 0) {
        const int from = x + (mnemonic > 0 ? ctx_.Width(caption.c_str(), mnemonic) : 0);
        const int to = from + ctx_.Width(caption.c_str() + mnemonic, 1) - 1;
        XSetForeground(d, gc, ctx_.text);
        XDrawLine(d, button_, gc, from, baseline + 1, to, baseline + 1);
    }

    // The focus mark: a dotted rectangle inside the edge.
    if (focused_) {
        XGCValues dotted{};
        dotted.line_style = LineOnOffDash;
        dotted.dashes = 1;
        XChangeGC(d, gc, GCLineStyle | GCDashList, &dotted);
        XDrawRectangle(d, button_, gc, 4, 4, static_cast<unsigned>(w - 9),
                       static_cast<unsigned>(h - 9));
        dotted.line_style = LineSolid;
        XChangeGC(d, gc, GCLineStyle, &dotted);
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
        TAboutBox dialog(display.get());
        dialog.Run();
    } catch (...) {
    }
    return kAboutShown;
}
