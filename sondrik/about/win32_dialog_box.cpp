/*
 * Turns the system's dialog messages into virtual calls on one object. DialogBoxParamA carries the
 * object's address to WM_INITDIALOG, where Route stores it in the window's user data; later
 * messages fetch it from there and go through Dispatch. Messages that come before that, or after
 * WM_NCDESTROY, find no object and get the answer 0. The window holds only a bare pointer, so the
 * object must outlive it.
 */
#include "about/win32_dialog_box.h"

namespace sondrik::about {

TDialogBox::TDialogBox(const char *templateName, HWND parent) : templateName_(templateName), parent_(parent) {}

TDialogBox::~TDialogBox()
{
    // The derived part is already gone here, so the base CanClose answers yes and no override can
    // refuse.
    if (window_ != nullptr && IsWindow(window_))
        SendMessageA(window_, WM_CLOSE, 0, 0);
}

INT_PTR TDialogBox::ExecModal(HINSTANCE instance)
{
    modal_ = true;
    return DialogBoxParamA(instance, templateName_.c_str(), parent_, DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR TDialogBox::HandleMessage(UINT, WPARAM, LPARAM)
{
    return 0;
}

void TDialogBox::InitDialog(WPARAM, LPARAM) {}

void TDialogBox::DestroyDialog(WPARAM, LPARAM) {}

void TDialogBox::Command(WPARAM, LPARAM) {}

void TDialogBox::CanClose(bool &answer)
{
    answer = true;
}

INT_PTR TDialogBox::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CTLCOLORSTATIC: {
        // A control that does not know the message leaves the brush null, and the default colours
        // apply.
        HBRUSH brush = nullptr;
        SendMessageA(reinterpret_cast<HWND>(lParam), WM_LABELCOLORS, wParam, reinterpret_cast<LPARAM>(&brush));
        return reinterpret_cast<INT_PTR>(brush);
    }
    case WM_COMMAND:
        Command(wParam, lParam);
        return 0;
    case WM_CLOSE: {
        bool answer = true;
        CanClose(answer);
        if (answer) {
            // Cleared before the window goes, so that the destructor does not close it again;
            // after a close, Window() is already null when DestroyDialog runs.
            HWND window = window_;
            window_ = nullptr;
            if (modal_)
                EndDialog(window, 1);
            else
                DestroyWindow(window);
        }
        // Answering 1 even after a refusal keeps the default dialog handling from turning WM_CLOSE
        // into an IDCANCEL command.
        return 1;
    }
    case WM_DESTROY:
        DestroyDialog(wParam, lParam);
        return HandleMessage(message, wParam, lParam);
    default:
        return HandleMessage(message, wParam, lParam);
    }
}

INT_PTR CALLBACK TDialogBox::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // No exception may pass through the system's frames (a label that cannot be made): the
    // message then gets the default answer.
    try {
        return Route(window, message, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

INT_PTR TDialogBox::Route(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto *box = reinterpret_cast<TDialogBox *>(lParam);
        if (box == nullptr)
            return 1;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(box));
        box->window_ = window;
        if (box->topmost_)
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        box->InitDialog(wParam, lParam);
        return box->HandleMessage(message, wParam, lParam);
    }
    auto *box = reinterpret_cast<TDialogBox *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (box == nullptr)
        return 0;
    if (message == WM_NCDESTROY) {
        // The last message of the window: the object may go away after it.
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        return box->HandleMessage(message, wParam, lParam);
    }
    return box->Dispatch(message, wParam, lParam);
}

} // namespace sondrik::about
