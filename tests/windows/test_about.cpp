// The DLL's About dialog on a display (wine with an X server): RK512_AboutBox runs on a
// thread of its own while the test inspects the dialog in the same process: the template's
// places in dialog units, the texts, the link labels' colour, underline, cursor and hit
// test, the centring and topmost rules, the one-at-a-time flag, and every way to close it.
#include "about/about_dialog.h"
#include "sondrik.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace sondrik::about;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(30); // generous: wine shares the machine

// Under wine the X server is named by DISPLAY; on Windows there always is a desktop.
bool HaveDisplay()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    return !wine || GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
}

struct AboutOfThisProcess {
    HWND found = nullptr;
};

BOOL CALLBACK FindAbout(HWND w, LPARAM p)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    char title[64] = {};
    GetWindowTextA(w, title, sizeof title);
    if (pid == GetCurrentProcessId() && IsWindowVisible(w) && std::string(title) == kCaption) {
        reinterpret_cast<AboutOfThisProcess *>(p)->found = w;
        return FALSE;
    }
    return TRUE;
}

HWND AboutWindow()
{
    AboutOfThisProcess a;
    EnumWindows(FindAbout, reinterpret_cast<LPARAM>(&a));
    return a.found;
}

// Polls `cond` until it holds or the bound passed.
template <typename F>
bool Eventually(F &&cond)
{
    const auto end = Clock::now() + kWait;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        Sleep(10);
    }
    return true;
}

// RK512_AboutBox on a thread of its own, as a program's window thread would run it.
class AboutRun {
public:
    AboutRun()
        : thread_([this] {
              RK512_AboutBox();
              done_ = true;
          })
    {
    }
    ~AboutRun()
    {
        if (HWND w = AboutWindow())
            PostMessageW(w, WM_CLOSE, 0, 0);
        thread_.join();
    }
    bool Done() const { return done_; }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string Text(HWND w)
{
    char buf[256] = {};
    GetWindowTextA(w, buf, sizeof buf);
    return buf;
}

RECT ClientRectOf(HWND dialog, HWND control)
{
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&r), 2);
    return r;
}

class AboutDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveDisplay())
            GTEST_SKIP() << "no display";
    }
};

TEST_F(AboutDialog, MatchesItsTemplateAndIsCentredAndTopmost)
{
    AboutRun run;
    HWND dlg = nullptr;
    ASSERT_TRUE(Eventually([&] { return (dlg = AboutWindow()) != nullptr; })) << "the dialog did not appear";

    // Every control at its place in dialog units, as the dialog's own font maps them.
    for (const DialogControl &c : kControls) {
        SCOPED_TRACE(c.id);
        HWND control = GetDlgItem(dlg, c.id);
        ASSERT_NE(control, nullptr);
        RECT want{c.x, c.y, c.x + c.w, c.y + c.h};
        ASSERT_TRUE(MapDialogRect(dlg, &want));
        const RECT got = ClientRectOf(dlg, control);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        if (c.kind != ControlKind::Icon) { // a static icon takes its icon's size
            EXPECT_EQ(got.right, want.right);
            EXPECT_EQ(got.bottom, want.bottom);
        }
        if (c.kind == ControlKind::Text || c.kind == ControlKind::Link || c.kind == ControlKind::DefaultButton) {
            EXPECT_EQ(Text(control), c.text);
        }
    }
    RECT client{0, 0, kDialogWidth, kDialogHeight};
    ASSERT_TRUE(MapDialogRect(dlg, &client));
    RECT got{};
    GetClientRect(dlg, &got);
    EXPECT_EQ(got.right, client.right);
    EXPECT_EQ(got.bottom, client.bottom);
    EXPECT_EQ(Text(dlg), kCaption);
    EXPECT_EQ(SendMessageW(GetDlgItem(dlg, 1), WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON, DLGC_DEFPUSHBUTTON);
    EXPECT_NE(SendMessageW(GetDlgItem(dlg, 102), STM_GETICON, 0, 0), 0) << "icon 102";

    // Centred on the screen by the rule of about_dialog.h, and above other windows.
    RECT wr{};
    GetWindowRect(dlg, &wr);
    const Point at = CentreOnScreen(wr.right - wr.left, wr.bottom - wr.top, GetSystemMetrics(SM_CXSCREEN),
                                    GetSystemMetrics(SM_CYSCREEN));
    EXPECT_EQ(wr.left, at.x);
    EXPECT_EQ(wr.top, at.y);
    EXPECT_TRUE(GetWindowLongW(dlg, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(GetWindow(dlg, GW_OWNER), nullptr) << "no owner window";
}

TEST_F(AboutDialog, LinkLabelsAreBlueUnderlinedHandCursorAndTakeTheMouse)
{
    AboutRun run;
    HWND dlg = nullptr;
    ASSERT_TRUE(Eventually([&] { return (dlg = AboutWindow()) != nullptr; }));
    HDC dc = CreateCompatibleDC(nullptr);
    for (const DialogControl &c : kControls) {
        if (c.kind != ControlKind::Text && c.kind != ControlKind::Link)
            continue;
        SCOPED_TRACE(c.id);
        HWND label = GetDlgItem(dlg, c.id);
        const bool link = c.kind == ControlKind::Link;

        // The colours the dialog gives the label to draw with.
        SetTextColor(dc, RGB(1, 2, 3));
        SetBkMode(dc, OPAQUE);
        const auto brush = reinterpret_cast<HBRUSH>(
            SendMessageW(dlg, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(label)));
        EXPECT_EQ(brush, GetStockObject(HOLLOW_BRUSH));
        EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
        if (link) {
            EXPECT_EQ(GetTextColor(dc), RGB(0, 0, 255));
        } else {
            EXPECT_NE(GetTextColor(dc), RGB(0, 0, 255));
        }

        // Underlined font on the links only.
        auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        LOGFONTW lf{};
        ASSERT_NE(GetObjectW(font, sizeof lf, &lf), 0);
        EXPECT_EQ(lf.lfUnderline != 0, link);

        // Every label answers the hit test as client area, so that it receives the mouse.
        EXPECT_EQ(SendMessageW(label, WM_NCHITTEST, 0, 0), HTCLIENT);
    }
    DeleteDC(dc);

    // The link cursor: a 32 x 32 pointer with its hot spot at the top-left corner.
    HMODULE dll = GetModuleHandleW(L"sondrik.dll");
    ASSERT_NE(dll, nullptr);
    HCURSOR hand = LoadCursorW(dll, MAKEINTRESOURCEW(103));
    ASSERT_NE(hand, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(hand, &info));
    EXPECT_FALSE(info.fIcon);
    EXPECT_EQ(info.xHotspot, 0u);
    EXPECT_EQ(info.yHotspot, 0u);
    BITMAP bm{};
    GetObjectW(info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 32);
    EXPECT_EQ(bm.bmHeight, 64) << "monochrome: mask and image in one bitmap";
    DeleteObject(info.hbmMask);
    if (info.hbmColor)
        DeleteObject(info.hbmColor);
    DestroyCursor(hand);
}

TEST_F(AboutDialog, OneAtATimeAndEveryCloseEndsTheCall)
{
    // Closed by OK, by Escape (IDCANCEL) and by the caption's close box (WM_CLOSE).
    const struct {
        const char *how;
        UINT message;
        WPARAM wParam;
    } closes[] = {
        {"OK", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)},
        {"Escape", WM_COMMAND, MAKEWPARAM(IDCANCEL, 0)},
        {"close box", WM_SYSCOMMAND, SC_CLOSE},
    };
    for (const auto &c : closes) {
        SCOPED_TRACE(c.how);
        auto run = std::make_unique<AboutRun>();
        HWND dlg = nullptr;
        ASSERT_TRUE(Eventually([&] { return (dlg = AboutWindow()) != nullptr; }));

        // A second call while the dialog is open returns at once without a second dialog.
        const auto before = Clock::now();
        RK512_AboutBox();
        EXPECT_LT(Clock::now() - before, kWait);
        EXPECT_EQ(AboutWindow(), dlg);
        EXPECT_FALSE(run->Done());

        PostMessageW(dlg, c.message, c.wParam, 0);
        EXPECT_TRUE(Eventually([&] { return run->Done(); })) << "the call did not return";
        EXPECT_FALSE(IsWindow(dlg));
        run.reset();
    }
}

} // namespace
