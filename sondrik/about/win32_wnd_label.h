#pragma once
// TWndLabel: a static control of a dialog taken over to draw with colours of its own and,
// optionally, to show a cursor of its own. TURLLabel: a label that opens its target with
// the shell when it is clicked (pressed and released on the label).
#include <windows.h>

#include <string>

namespace sondrik::about {

class TWndLabel {
public:
    explicit TWndLabel(HWND control);
    virtual ~TWndLabel();
    TWndLabel(const TWndLabel &) = delete;
    TWndLabel &operator=(const TWndLabel &) = delete;

    HWND Control() const { return control_; }
    void SetTextColor(COLORREF colour) { textColour_ = colour; }
    void SetBkMode(int mode) { bkMode_ = mode; }
    void SetText(const char *text) { SetWindowTextA(control_, text); }
    // Loads cursor resource `id` of `instance` as the label's cursor, releasing one loaded before.
    void LoadCursorResource(HINSTANCE instance, int id);
    // Gives the control its current font with the underline set; the label owns that font.
    void Underline();

protected:
    virtual void MouseMessage(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void MouseDown(WPARAM wParam, LPARAM lParam);
    virtual void MouseUp(WPARAM wParam, LPARAM lParam);

private:
    static LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    HWND control_;
    HCURSOR cursor_ = nullptr;
    COLORREF textColour_ = 0;
    COLORREF bkColour_ = 0;
    int bkMode_ = OPAQUE;
    LOGFONTA font_{};
    HFONT originalFont_ = nullptr; // the control's font when the label took it over
    HFONT ownFont_ = nullptr;
    WNDPROC previous_ = nullptr;
};

class TURLLabel : public TWndLabel {
public:
    using TWndLabel::TWndLabel;
    void SetTarget(std::string target) { target_ = std::move(target); }

    const std::string &Target() const { return target_; }

protected:
    void MouseMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void MouseDown(WPARAM wParam, LPARAM lParam) override;
    void MouseUp(WPARAM wParam, LPARAM lParam) override;
    // Opens the target with the shell.
    virtual void Open();

private:
    std::string target_;
    bool pressed_ = false; // the left button went down on the label and has not come up
};

} // namespace sondrik::about
