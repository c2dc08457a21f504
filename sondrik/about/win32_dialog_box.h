#pragma once
// TDialogBox: a dialog made from a resource template, whose messages reach virtual
// operations of the object. One dialog procedure serves every object; it finds the object
// through the window's user data, which WM_INITDIALOG fills from the creation parameter.
#include <windows.h>

#include <string>

namespace sondrik::about {

class TDialogBox {
public:
    TDialogBox(const char *templateName, HWND parent);
    // A dialog whose window still exists is sent WM_CLOSE first.
    virtual ~TDialogBox();
    TDialogBox(const TDialogBox &) = delete;
    TDialogBox &operator=(const TDialogBox &) = delete;

    // Runs the dialog modally on the calling thread (DialogBoxParamA with `instance`'s
    // template) and answers the result it ended with.
    INT_PTR ExecModal(HINSTANCE instance);

    void SetTopmost(bool topmost) { topmost_ = topmost; }
    HWND Window() const { return window_; }

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // Default handling of any message: answers 0.
    virtual INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void InitDialog(WPARAM wParam, LPARAM lParam);
    virtual void DestroyDialog(WPARAM wParam, LPARAM lParam);
    virtual void Command(WPARAM wParam, LPARAM lParam);
    virtual void CanClose(bool &answer);

private:
    static INT_PTR Route(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    std::string templateName_;
    HWND parent_;
    bool modal_ = false;
    bool topmost_ = false;
    HWND window_ = nullptr;
};

// The message a dialog sends a static control on WM_CTLCOLORSTATIC: wParam the display
// context, lParam the address of a brush handle that the control may fill in.
inline constexpr UINT WM_LABELCOLORS = WM_USER + 1;

} // namespace sondrik::about
