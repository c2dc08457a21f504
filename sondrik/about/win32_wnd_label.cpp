/*
 * Takes over a dialog's static control by replacing its window procedure and keeping the label's
 * address in the control's user data. LabelProc finds the label there; Handle deals with the
 * cursor, hit-test and colour messages, offers the rest to MouseMessage and passes on whatever it
 * has not answered to the previous procedure. A link turns a press and a release inside the label
 * into Open. A label may go before its control, since the destructor hands the control back.
 */
#include "about/win32_wnd_label.h"
#include "about/win32_dialog_box.h"

#include <shellapi.h>
#include <windowsx.h>

namespace sondrik::about {

TWndLabel::TWndLabel(HWND control) : control_(control)
{
    if (HDC dc = GetDC(control_)) {
        textColour_ = GetTextColor(dc);
        bkColour_ = GetBkColor(dc);
        bkMode_ = GetBkMode(dc);
        ReleaseDC(control_, dc);
    }
    if (!IsWindow(control_))
        return;
    // The value may be a handle instead of a plain address, so previous_ is called through
    // CallWindowProcA. It and the user data must be set before WM_GETFONT, which already passes
    // through LabelProc.
    previous_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(control_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TWndLabel::LabelProc)));
    SetWindowLongPtrA(control_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    originalFont_ = reinterpret_cast<HFONT>(SendMessageA(control_, WM_GETFONT, 0, 0));
    if (originalFont_ != nullptr)
        GetObjectA(originalFont_, sizeof font_, &font_);
}

TWndLabel::~TWndLabel()
{
    if (previous_ != nullptr && IsWindow(control_)) {
        SetWindowLongPtrA(control_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
        SetWindowLongPtrA(control_, GWLP_USERDATA, 0);
    }
    if (cursor_ != nullptr)
        DestroyCursor(cursor_);
    // The control gets its old font back before ours is deleted, unless it has been given another
    // one meanwhile.
    if (ownFont_ != nullptr) {
        if (IsWindow(control_) && reinterpret_cast<HFONT>(SendMessageA(control_, WM_GETFONT, 0, 0)) == ownFont_)
            SendMessageA(control_, WM_SETFONT, reinterpret_cast<WPARAM>(originalFont_), FALSE);
        DeleteObject(ownFont_);
    }
}

void TWndLabel::LoadCursorResource(HINSTANCE instance, int id)
{
    if (cursor_ != nullptr)
        DestroyCursor(cursor_);
    cursor_ = LoadCursorA(instance, MAKEINTRESOURCEA(id));
}

void TWndLabel::Underline()
{
    LOGFONTA underlined = font_;
    underlined.lfUnderline = TRUE;
    HFONT font = CreateFontIndirectA(&underlined);
    if (font == nullptr)
        return;
    // The control switches to the new font before the old one is deleted, so it is not left with a
    // dead handle.
    SendMessageA(control_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (ownFont_ != nullptr)
        DeleteObject(ownFont_);
    ownFont_ = font;
    font_ = underlined;
}

void TWndLabel::MouseMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_LBUTTONDOWN)
        MouseDown(wParam, lParam);
    else if (message == WM_LBUTTONUP)
        MouseUp(wParam, lParam);
}

void TWndLabel::MouseDown(WPARAM, LPARAM) {}

void TWndLabel::MouseUp(WPARAM, LPARAM) {}

LRESULT CALLBACK TWndLabel::LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *label = reinterpret_cast<TWndLabel *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (label == nullptr)
        return DefWindowProcA(window, message, wParam, lParam);
    try {
        return label->Handle(message, wParam, lParam);
    } catch (...) {
        // Nothing of the label throws today; should it, the control still answers.
        return CallWindowProcA(label->previous_, window, message, wParam, lParam);
    }
}

LRESULT TWndLabel::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SETCURSOR:
        // Without a cursor of its own the label leaves the choice to the previous procedure.
        if (cursor_ != nullptr) {
            SetCursor(cursor_);
            return 1;
        }
        break;
    case WM_NCHITTEST:
        // A static control is transparent to the mouse; the label wants its clicks.
        return HTCLIENT;
    case WM_LABELCOLORS: {
        auto dc = reinterpret_cast<HDC>(wParam);
        ::SetTextColor(dc, textColour_);
        ::SetBkColor(dc, bkColour_);
        ::SetBkMode(dc, bkMode_);
        // The hollow brush paints nothing, so the dialog's background stays visible behind the
        // text.
        if (lParam != 0)
            *reinterpret_cast<HBRUSH *>(lParam) = static_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH));
        break;
    }
    default:
        MouseMessage(message, wParam, lParam);
        break;
    }
    return CallWindowProcA(previous_, control_, message, wParam, lParam);
}

void TURLLabel::MouseMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Another window took the mouse (a menu, a drag, Alt+Tab): the press is void.
    if (message == WM_CAPTURECHANGED && reinterpret_cast<HWND>(lParam) != Control())
        pressed_ = false;
    TWndLabel::MouseMessage(message, wParam, lParam);
}

void TURLLabel::MouseDown(WPARAM, LPARAM)
{
    // The label keeps the mouse until the button comes up, so that a release anywhere
    // reaches it and is judged by where it happened.
    pressed_ = true;
    SetCapture(Control());
}

void TURLLabel::MouseUp(WPARAM, LPARAM lParam)
{
    // Saved first, because ReleaseCapture sends WM_CAPTURECHANGED, whose handling clears pressed_
    // too.
    const bool wasPressed = pressed_;
    pressed_ = false;
    if (GetCapture() == Control())
        ReleaseCapture();
    if (!wasPressed)
        return;
    RECT client{};
    GetClientRect(Control(), &client);
    // Signed coordinates, as a captured release can lie left of or above the label: a low word of
    // 0xFFFB gives x = -5, which is outside. PtInRect leaves out the right and bottom edges: with
    // a width of 80, x = 79 counts and 80 does not.
    const POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (PtInRect(&client, at))
        Open();
}

// MouseUp calls this after the capture is released; the shell picks the program registered for the
// target.
void TURLLabel::Open()
{
    ShellExecuteA(nullptr, "open", target_.c_str(), nullptr, nullptr, SW_SHOW);
}

} // namespace sondrik::about
