// Pollbench and Snapbench for Windows, started as a user starts them and driven through
// their windows against the simulator behind a COM port (the harness presets DB10.DW0 =
// 4660). Each window is checked against its form description: every control at its place,
// in the window and in a screenshot of the X screen; the screenshots stay in the test
// output folder. Needs a display (wine/wine-gui-session.sh).
#include "about/about_dialog.h"
#include "gui_driver.h"
#include "pollbench_form.h"
#include "snapbench_form.h"
#include "win32_form.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace guidrive;
using formkit::ControlKind;
using formkit::FormDescription;

bool HaveDisplay()
{
    return !wintest::UnderWine() || GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0;
}

bool Dark(COLORREF c)
{
    return GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 128;
}

// A program's main window and its controls, found through the program's form description.
class Window {
public:
    Window(const FormDescription &form, DWORD pid) : description_(form)
    {
        Eventually([&] { return (hwnd_ = TopWindow(pid, form.caption, L"SondrikBenchForm")) != nullptr; });
    }
    HWND Handle() const { return hwnd_; }
    HWND Control(const std::string &name) const
    {
        return GetDlgItem(hwnd_, formkit::ControlIdOf(description_, name));
    }
    std::string Text(const std::string &name) const { return guidrive::Text(Control(name)); }
    bool TextBecomes(const std::string &name, const std::string &want) const
    {
        return Eventually([&] { return Text(name) == want; });
    }
    void Press(const std::string &button) const { guidrive::Press(Control(button)); }
    POINT ClientOrigin() const
    {
        POINT p{0, 0};
        ClientToScreen(hwnd_, &p);
        return p;
    }

private:
    const FormDescription &description_;
    HWND hwnd_ = nullptr;
};

// Every control of the form is a window at its place, of its size and with its caption.
void CheckControlWindows(const Window &w, const FormDescription &form)
{
    RECT client{};
    GetClientRect(w.Handle(), &client);
    EXPECT_EQ(client.right, form.clientWidth);
    EXPECT_EQ(client.bottom, form.clientHeight);
    const POINT o = w.ClientOrigin();
    for (const formkit::ControlDescription &c : form.controls) {
        SCOPED_TRACE(c.name);
        HWND control = w.Control(c.name);
        ASSERT_NE(control, nullptr);
        RECT r{};
        GetWindowRect(control, &r);
        EXPECT_EQ(r.left - o.x, c.x);
        EXPECT_EQ(r.top - o.y, c.y);
        EXPECT_EQ(r.right - r.left, c.w);
        EXPECT_EQ(r.bottom - r.top, c.h);
        if (c.kind != ControlKind::Panel) { // the panels show the status by now
            EXPECT_EQ(guidrive::Text(control), c.text);
        }
    }
}

// Where the screenshot disagrees with the form: framed controls (buttons, edits, panels)
// must have their edges drawn exactly on their rectangle, the window's face colour just
// outside; labels must show text inside theirs.
std::vector<std::string> Misdrawn(const Picture &pic, const FormDescription &form, POINT o, COLORREF face)
{
    std::vector<std::string> faults;
    for (const formkit::ControlDescription &c : form.controls) {
        const int x = o.x + c.x, y = o.y + c.y;
        if (c.kind == ControlKind::Label) {
            bool text = false;
            for (int j = y; j < y + c.h && !text; ++j)
                for (int i = x; i < x + c.w && !text; ++i)
                    text = Dark(pic.At(i, j));
            if (!text)
                faults.push_back(c.name + ": no text drawn");
            continue;
        }
        const struct {
            const char *edge;
            int inX, inY, outX, outY;
        } edges[] = {
            {"top", x + c.w / 2, y, x + c.w / 2, y - 1},
            {"bottom", x + c.w / 2, y + c.h - 1, x + c.w / 2, y + c.h},
            {"left", x, y + c.h / 2, x - 1, y + c.h / 2},
            {"right", x + c.w - 1, y + c.h / 2, x + c.w, y + c.h / 2},
        };
        for (const auto &e : edges) {
            if (pic.At(e.inX, e.inY) == face || pic.At(e.outX, e.outY) != face)
                faults.push_back(c.name + ": " + e.edge + " edge not at its place");
        }
    }
    return faults;
}

// Screenshot of the window, checked against its form; retaken while the window may still
// be painting.
void CheckScreenshot(const Window &w, const FormDescription &form, const std::string &file)
{
    if (!CanTakeScreenshots()) {
        std::printf("no screenshot: SONDRIK_SCREENSHOT / SONDRIK_GUI_OUTPUT not set\n");
        return;
    }
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    std::vector<std::string> faults{"no screenshot"};
    for (int attempt = 0; attempt < 5 && !faults.empty(); ++attempt) {
        Settle(w.Handle());
        Picture pic;
        if (!Screenshot(file, pic)) {
            faults = {"screenshot failed"};
            continue;
        }
        faults = Misdrawn(pic, form, w.ClientOrigin(), face);
    }
    for (const std::string &f : faults)
        ADD_FAILURE() << file << ": " << f;
}

// The library's About box, opened from the window's About button: centred, its link
// labels drawn in blue, closed with its OK button; the window is usable meanwhile.
void CheckAboutBox(const Window &w, DWORD pid, const std::string &file, const std::string &statusWhileOpen)
{
    using namespace sondrik::about;
    w.Press("Button1");
    HWND about = nullptr;
    ASSERT_TRUE(Eventually([&] { return (about = TopWindow(pid, kCaption, L"#32770")) != nullptr; }))
        << "the About box did not open";
    RECT r{};
    GetWindowRect(about, &r);
    const Point at = CentreOnScreen(r.right - r.left, r.bottom - r.top, GetSystemMetrics(SM_CXSCREEN),
                                    GetSystemMetrics(SM_CYSCREEN));
    EXPECT_EQ(r.left, at.x);
    EXPECT_EQ(r.top, at.y);
    for (const DialogControl &c : kControls) {
        if (c.kind == sondrik::about::ControlKind::Text || c.kind == sondrik::about::ControlKind::Link) {
            EXPECT_EQ(Text(GetDlgItem(about, c.id)), c.text) << c.id;
        }
    }
    // The main window goes on while the box is open: its timer still refreshes.
    EXPECT_TRUE(w.TextBecomes("Panel1", statusWhileOpen));

    if (CanTakeScreenshots()) {
        bool ok = false;
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
            Settle(about);
            Picture pic;
            if (!Screenshot(file, pic))
                continue;
            ok = true;
            for (const DialogControl &c : kControls) {
                if (c.kind != sondrik::about::ControlKind::Text && c.kind != sondrik::about::ControlKind::Link)
                    continue;
                RECT lr{};
                GetWindowRect(GetDlgItem(about, c.id), &lr);
                int blue = 0, dark = 0;
                for (int y = lr.top; y < lr.bottom; ++y)
                    for (int x = lr.left; x < lr.right; ++x) {
                        const COLORREF p = pic.At(x, y);
                        blue += p == RGB(0, 0, 255);
                        dark += Dark(p);
                    }
                // Links in pure blue; the other texts in the normal colour.
                ok = ok && (c.kind == sondrik::about::ControlKind::Link ? blue > 0 : blue == 0 && dark > 0);
            }
        }
        EXPECT_TRUE(ok) << file << ": the About box's texts are not drawn as expected";
    }

    Press(GetDlgItem(about, IDOK));
    EXPECT_TRUE(Eventually([&] { return !IsWindow(about); })) << "the About box did not close";
    // It opens again after it was closed.
    w.Press("Button1");
    ASSERT_TRUE(Eventually([&] { return (about = TopWindow(pid, kCaption, L"#32770")) != nullptr; }));
    PostMessageW(about, WM_CLOSE, 0, 0);
    EXPECT_TRUE(Eventually([&] { return !IsWindow(about); }));
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveDisplay())
            GTEST_SKIP() << "no display";
        com_ = wintest::SimulatorPort();
        if (com_ == 0)
            GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    }
    int com_ = 0;
};

TEST_F(Programs, PollbenchDrivesTheLibraryAgainstTheSimulator)
{
    TPollbenchForm pollbench;
    const FormDescription &form = pollbench.Description();
    Program program(ProgramDir() + L"pollbench.exe");
    ASSERT_TRUE(program.Started());
    Window w(form, program.Pid());
    ASSERT_NE(w.Handle(), nullptr) << "no Pollbench window";

    // The first tick of the status refresh.
    ASSERT_TRUE(w.TextBecomes("Panel3", "0 ms"));
    EXPECT_EQ(w.Text("Panel1"), "OFF LINE");
    EXPECT_EQ(w.Text("Panel2"), "Error: 0");
    EXPECT_EQ(w.Text("Panel4"), "0");
    CheckControlWindows(w, form);
    CheckScreenshot(w, form, "pollbench.png");

    // StartComm on the simulator's port.
    ASSERT_TRUE(SetText(w.Control("Edit8"), std::to_string(com_)));
    w.Press("Button2");
    ASSERT_TRUE(w.TextBecomes("Panel1", "ON LINE")) << w.Text("Panel2");

    // Read of row 0 (DB10 DW0, preset 4660): polled cyclically, shown by "Read".
    EXPECT_TRUE(Eventually([&] {
        w.Press("Button5");
        Settle(w.Handle());
        return w.Text("Edit1") == "4660";
    })) << w.Text("Edit1");

    // Write of row 1 (DB11 DW0), then Read until the polled value comes back.
    ASSERT_TRUE(SetText(w.Control("Edit2"), "1234"));
    w.Press("Button6");
    Settle(w.Handle());
    EXPECT_TRUE(Eventually([&] {
        w.Press("Button7");
        Settle(w.Handle());
        return w.Text("Edit2") == "1234";
    })) << w.Text("Edit2");

    // Wait Write of row 2 (MB0), then Wait Read of it.
    ASSERT_TRUE(SetText(w.Control("Edit3"), "77"));
    w.Press("Button27");
    ResultBox box = WaitForResultBox(program.Pid());
    ASSERT_NE(box.window, nullptr) << "no result box";
    EXPECT_EQ(box.text, "Write OK!");
    EXPECT_TRUE(CloseResultBox(box));
    ASSERT_TRUE(SetText(w.Control("Edit3"), ""));
    w.Press("Button28");
    box = WaitForResultBox(program.Pid());
    ASSERT_NE(box.window, nullptr) << "no result box";
    EXPECT_EQ(box.text, "Read OK!");
    EXPECT_EQ(w.Text("Edit3"), "77") << "the value is shown before the box opens";
    EXPECT_TRUE(CloseResultBox(box));

    // Row 6 (counter) on a page that is not active: Wait Write is refused at once.
    ASSERT_TRUE(SetText(w.Control("Edit7"), "5"));
    w.Press("Button35");
    box = WaitForResultBox(program.Pid());
    EXPECT_EQ(box.text, "Write TimeOut!");
    EXPECT_TRUE(CloseResultBox(box));

    CheckAboutBox(w, program.Pid(), "pollbench-about.png", "ON LINE");

    // StopComm: the status returns to its closed state; Exit ends the program with 0.
    w.Press("Button3");
    EXPECT_TRUE(w.TextBecomes("Panel1", "OFF LINE"));
    EXPECT_TRUE(w.TextBecomes("Panel3", "0 ms"));
    w.Press("Button18");
    EXPECT_EQ(program.WaitForExit(), 0);
}

// The device field: --device fills it; a device there that does not open leaves the line
// closed with error 1001; the simulator's line there (through ser2net where it serves it,
// else the simulator's COM port by name) opens and polls while the port number points
// nowhere.
TEST_F(Programs, PollbenchOpensTheDeviceOfItsDeviceField)
{
    TPollbenchForm pollbench;
    const FormDescription &form = pollbench.Description();
    const std::string bad = "tcp://127.0.0.1:70000";
    Program program(ProgramDir() + L"pollbench.exe", L"--device " + Wide(bad));
    ASSERT_TRUE(program.Started());
    Window w(form, program.Pid());
    ASSERT_NE(w.Handle(), nullptr) << "no Pollbench window";
    ASSERT_TRUE(w.TextBecomes(TPollbenchForm::DeviceEdit, bad));

    ASSERT_TRUE(SetText(w.Control("Edit8"), "250"));
    w.Press("Button2");
    EXPECT_TRUE(w.TextBecomes("Panel2", "Error: 1001")) << w.Text("Panel2");
    EXPECT_EQ(w.Text("Panel1"), "OFF LINE");

    const char *server = std::getenv("SONDRIK_TEST_TCP");
    const std::string device = server && *server ? server : wintest::ComDevice(com_);
    SCOPED_TRACE(device);
    ASSERT_TRUE(SetText(w.Control(TPollbenchForm::DeviceEdit), device));
    w.Press("Button2");
    ASSERT_TRUE(w.TextBecomes("Panel1", "ON LINE")) << w.Text("Panel2");
    EXPECT_TRUE(Eventually([&] {
        w.Press("Button5");
        Settle(w.Handle());
        return w.Text("Edit1") == "4660";
    })) << w.Text("Edit1");

    w.Press("Button3");
    EXPECT_TRUE(w.TextBecomes("Panel1", "OFF LINE"));
    w.Press("Button18");
    EXPECT_EQ(program.WaitForExit(), 0);
}

TEST_F(Programs, SnapbenchOpensTheLineAndReadsDirectly)
{
    TSnapbenchForm snapbench;
    const FormDescription &form = snapbench.Description();
    Program program(ProgramDir() + L"snapbench.exe");
    ASSERT_TRUE(program.Started());
    Window w(form, program.Pid());
    ASSERT_NE(w.Handle(), nullptr) << "no Snapbench window";

    ASSERT_TRUE(w.TextBecomes("Panel1", "COMM CLOSE"));
    CheckControlWindows(w, form);
    CheckScreenshot(w, form, "snapbench.png");

    ASSERT_TRUE(SetText(w.Control("Edit8"), std::to_string(com_)));
    w.Press("Button2");
    ASSERT_TRUE(w.TextBecomes("Panel1", "COMM OPEN")) << w.Text("Panel2");
    EXPECT_TRUE(w.TextBecomes("Panel2", "Error: 0"));

    // No items: the direct reads of rows "T 0 sec.:" and "Z 0:" show the conversions of -1.
    w.Press(TSnapbenchForm::Row(4).directRead);
    EXPECT_TRUE(w.TextBecomes(TSnapbenchForm::Row(4).edit, "16650.00"));
    w.Press(TSnapbenchForm::Row(5).directRead);
    EXPECT_TRUE(w.TextBecomes(TSnapbenchForm::Row(5).edit, "1665"));
    // A button without a handler changes nothing.
    w.Press(TSnapbenchForm::Row(0).directRead);
    Settle(w.Handle());
    EXPECT_EQ(w.Text(TSnapbenchForm::Row(0).edit), "");

    CheckAboutBox(w, program.Pid(), "snapbench-about.png", "COMM OPEN");

    w.Press("Button3");
    EXPECT_TRUE(w.TextBecomes("Panel1", "COMM CLOSE"));
    // Closing the window by its close box ends the program like Exit.
    PostMessageW(w.Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(program.WaitForExit(), 0);
}

} // namespace
