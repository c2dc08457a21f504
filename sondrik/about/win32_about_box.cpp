// The About box on Windows: the DLL's own dialog from its resource template "ABOUTDLG",
// with the texts of about_dialog.h, centred on the screen, topmost, and two link labels.
#include "about/about_box.h"
#include "about/about_dialog.h"
#include "about/win32_dialog_box.h"
#include "about/win32_wnd_label.h"

#include <memory>
#include <vector>

namespace sondrik::about {
namespace {

constexpr int kCursorId = 103;
constexpr COLORREF kLinkColour = RGB(0, 0, 255);

// The module that holds this code, and with it the dialog's resources: the DLL, or a
// test program that links the library's code directly.
HINSTANCE OwnModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&OwnModule), &module);
    return module;
}

class TAboutBox : public TDialogBox {
public:
    TAboutBox() : TDialogBox("AboutDlg", nullptr) {}

protected:
    void InitDialog(WPARAM, LPARAM) override
    {
        CentreOnScreen();
        for (const DialogControl &c : kControls) {
            HWND control = GetDlgItem(Window(), c.id);
            if (c.kind == ControlKind::Text) {
                auto label = std::make_unique<TWndLabel>(control);
                label->SetBkMode(TRANSPARENT);
                label->SetText(c.text);
                labels_.push_back(std::move(label));
            } else if (c.kind == ControlKind::Link) {
                auto link = std::make_unique<TURLLabel>(control);
                link->SetBkMode(TRANSPARENT);
                link->Underline();
                link->SetText(c.text);
                link->SetTarget(c.target);
                link->SetTextColor(kLinkColour);
                link->LoadCursorResource(OwnModule(), kCursorId);
                labels_.push_back(std::move(link));
            }
        }
    }

    void DestroyDialog(WPARAM, LPARAM) override { labels_.clear(); }

    void Command(WPARAM wParam, LPARAM) override
    {
        const int id = LOWORD(wParam);
        if (id == IDOK || id == IDCANCEL)
            SendMessageA(Window(), WM_CLOSE, 0, 0);
    }

private:
    // Runs while the dialog is still invisible.
    void CentreOnScreen()
    {
        RECT r{};
        GetWindowRect(Window(), &r);
        const Point at = about::CentreOnScreen(r.right - r.left, r.bottom - r.top, GetSystemMetrics(SM_CXSCREEN),
                                               GetSystemMetrics(SM_CYSCREEN));
        SetWindowPos(Window(), nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    std::vector<std::unique_ptr<TWndLabel>> labels_;
};

} // namespace

void ShowPlatformAboutBox()
{
    TAboutBox box;
    box.SetTopmost(true);
    box.ExecModal(OwnModule());
}

} // namespace sondrik::about
