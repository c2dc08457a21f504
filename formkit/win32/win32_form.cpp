/*
 * Draws a form description with plain Win32 controls and runs the message loop. RunWin32Program
 * applies the command line, builds a Win32Form and pumps messages until the window is gone.
 * Create() makes the window, the controls and then the timer; WindowProc routes messages to
 * Handle(), which calls the form logic. A control's id is its table row offset by ControlId(0),
 * and the same row indexes controls_, toolTexts_ and toolAdded_. window_ is null until creation
 * returns and again after WM_NCDESTROY, and messages in those states get default handling.
 */
#include "win32_form.h"

#include "program_options.h"

#include <sondrik.h>

#include <windows.h>
#include <commctrl.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace formkit {
namespace {

constexpr UINT_PTR TimerId = 1;

// Owns the logic, the window and both fonts. The window stores a plain pointer to this object, so
// the object must stay at one address while the window exists.
class Win32Form final : public FormView {
public:
    explicit Win32Form(std::unique_ptr<FormLogic> logic) : logic_(std::move(logic)) {}
    ~Win32Form()
    {
        // Destroying the window runs Destroying() through WM_DESTROY, so it comes while logic_ is
        // alive and before the fonts its controls use are deleted. After a normal close window_ is
        // already null.
        if (window_ != nullptr)
            DestroyWindow(window_);
        if (font_ != nullptr)
            DeleteObject(font_);
        if (boldFont_ != nullptr)
            DeleteObject(boldFont_);
    }

    // Creates the window and its controls, runs Created() and starts the timer.
    bool Create(HINSTANCE instance);
    HWND Window() const { return window_; }

    std::string Text(std::string_view control) const override;
    void SetText(std::string_view control, std::string_view text) override;
    void SetToolTip(std::string_view control, std::string_view text) override;
    void ShowMessage(std::string_view text) override;
    void ShowAbout() override;
    bool AboutOpen() const override { return aboutOpen_; }
    // Posted rather than sent, so a handler that closes the form returns before the window is
    // destroyed.
    void CloseForm() override { PostMessageA(window_, WM_CLOSE, 0, 0); }

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    HWND Control(std::string_view name) const;
    void CreateFonts();
    void CreateControls(HINSTANCE instance);

    std::unique_ptr<FormLogic> logic_;
    HWND window_ = nullptr;
    // Made by the first SetToolTip() and owned by window_, so the system destroys it along with
    // that window.
    HWND toolTip_ = nullptr;
    HFONT font_ = nullptr;
    HFONT boldFont_ = nullptr;
    std::vector<HWND> controls_; // by row of the control table
    std::vector<std::string> toolTexts_; // by row; the tool tip control points into these
    // By row: true once the tool tip control has accepted the row, so later calls only update its
    // text.
    std::vector<bool> toolAdded_;
    bool aboutOpen_ = false;
};

std::wstring Wide(std::string_view text)
{
    // The conversion call treats a length of 0 as an error, so empty text returns early.
    if (text.empty())
        return {};
    // The first call measures and the second fills. The length is explicit, so no terminator is
    // needed or counted: the two UTF-8 bytes C3 A9 give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    // The same two steps in reverse: the single unit 00E9 gives n = 2.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void Register(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Win32Form::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    // A system colour stands in for a brush as its index plus one.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    const std::wstring name = Wide(FormWindowClass);
    // The class structure only points into name, which must therefore live until the registration
    // call.
    wc.lpszClassName = name.c_str();
    RegisterClassExW(&wc);
}

} // namespace

// Takes the first row with this name, as FormDescription::Find does; -1 for an unknown name is
// what Control() tests for.
int ControlIdOf(const FormDescription &form, std::string_view name)
{
    for (size_t i = 0; i < form.controls.size(); ++i)
        if (form.controls[i].name == name)
            return ControlId(static_cast<int>(i));
    return -1;
}

namespace {

void Win32Form::CreateFonts()
{
    const FormDescription &form = logic_->Description();
    HDC screen = GetDC(nullptr);
    // A negative height asks for the character height without internal leading. 8 points at 96 dpi
    // give MulDiv(8, 96, 72) = 11 after rounding, so -11.
    const int height = -MulDiv(form.fontPoints, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    const std::wstring face = Wide(form.fontName);
    // Copies at most LF_FACESIZE - 1 characters and a terminator; a longer face name is cut.
    lstrcpynW(lf.lfFaceName, face.c_str(), LF_FACESIZE);
    font_ = CreateFontIndirectW(&lf);
    lf.lfWeight = FW_BOLD;
    boldFont_ = CreateFontIndirectW(&lf);
}

void Win32Form::CreateControls(HINSTANCE instance)
{
    const FormDescription &form = logic_->Description();
    // Rows are created in table order, which keeps controls_ in step with the table and sets the
    // order in which Tab visits the controls.
    for (size_t i = 0; i < form.controls.size(); ++i) {
        const ControlDescription &c = form.controls[i];
        const wchar_t *cls = L"STATIC";
        DWORD style = WS_CHILD | WS_VISIBLE;
        DWORD exStyle = 0;
        const DWORD align = c.align == Align::Right ? SS_RIGHT : c.align == Align::Centre ? SS_CENTER : SS_LEFT;
        switch (c.kind) {
        case ControlKind::Label:
            // SS_NOPREFIX shows an ampersand as it is instead of underlining the next character.
            style |= align | SS_NOPREFIX;
            break;
        // SS_NOTIFY makes the static control take part in hit testing; without it mouse moves go
        // to the parent and a tool tip on the panel would not appear.
        case ControlKind::Panel:
            // A lowered bevel one pixel wide, the caption centred both ways.
            style |= SS_CENTER | SS_CENTERIMAGE | SS_SUNKEN | SS_NOPREFIX | SS_NOTIFY;
            break;
        case ControlKind::Edit:
            cls = L"EDIT";
            style |= WS_TABSTOP | ES_AUTOHSCROLL | ES_LEFT;
            exStyle = WS_EX_CLIENTEDGE;
            break;
        case ControlKind::Button:
            cls = L"BUTTON";
            style |= WS_TABSTOP | BS_PUSHBUTTON;
            break;
        }
        // For a child window the menu argument carries the control id, which comes back in
        // WM_COMMAND.
        HWND w = CreateWindowExW(exStyle, cls, Wide(c.text).c_str(), style, c.x, c.y, c.w, c.h, window_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlId(static_cast<int>(i)))),
                                 instance, nullptr);
        // The control does not take ownership of the font; the form deletes it.
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(c.bold ? boldFont_ : font_), FALSE);
        controls_.push_back(w);
    }
    // Sized once, after the last row: growing toolTexts_ later could move strings the tool tip
    // control points into.
    toolTexts_.resize(controls_.size());
    toolAdded_.resize(controls_.size());
}

bool Win32Form::Create(HINSTANCE instance)
{
    // The order matters: controls need the class, the fonts and window_, and Created() needs every
    // control. The timer starts after Created(), so no Tick() comes before it.
    Register(instance);
    CreateFonts();
    const FormDescription &form = logic_->Description();
    // A single fixed border: caption, system menu and minimise box, no sizing frame.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    RECT r{0, 0, form.clientWidth, form.clientHeight};
    // Grows the client rectangle by caption and border, so w and h are outer sizes that leave the
    // described client area inside.
    AdjustWindowRectEx(&r, style, FALSE, 0);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    // Centred on the screen.
    const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    // The last argument arrives in WM_NCCREATE as lpCreateParams, where WindowProc picks up the
    // form.
    window_ = CreateWindowExW(0, Wide(FormWindowClass).c_str(), Wide(form.caption).c_str(), style, x, y, w, h,
                              nullptr, nullptr, instance, this);
    if (window_ == nullptr)
        return false;
    CreateControls(instance);
    logic_->Created(*this);
    if (form.timerMs > 0)
        SetTimer(window_, TimerId, static_cast<UINT>(form.timerMs), nullptr);
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    return true;
}

HWND Win32Form::Control(std::string_view name) const
{
    const int id = ControlIdOf(logic_->Description(), name);
    // Subtracting the id of row 0 gives back the row.
    return id < 0 ? nullptr : controls_[static_cast<size_t>(id - ControlId(0))];
}

std::string Win32Form::Text(std::string_view control) const
{
    HWND w = Control(control);
    if (w == nullptr)
        return {};
    const int n = GetWindowTextLengthW(w);
    // One extra place for the terminator. The reported length can exceed the real one, so the text
    // is then cut to what was copied.
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    const int got = GetWindowTextW(w, text.data(), n + 1);
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return Utf8(text);
}

void Win32Form::SetText(std::string_view control, std::string_view text)
{
    if (HWND w = Control(control))
        SetWindowTextW(w, Wide(text).c_str());
}

void Win32Form::SetToolTip(std::string_view control, std::string_view text)
{
    HWND w = Control(control);
    if (w == nullptr)
        return;
    if (toolTip_ == nullptr) {
        toolTip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, nullptr, nullptr);
        if (toolTip_ == nullptr)
            return;
    }
    // The tool tip control keeps a pointer to the text: it lives in toolTexts_.
    const size_t index = static_cast<size_t>(GetDlgCtrlID(w) - ControlId(0));
    toolTexts_[index] = std::string(text);
    TTTOOLINFOA info{};
    info.cbSize = sizeof info;
    // uId is the control's window handle, and the tool tip watches that control's mouse messages
    // itself, so the message loop need not relay them.
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = window_;
    info.uId = reinterpret_cast<UINT_PTR>(w);
    info.lpszText = toolTexts_[index].data();
    if (toolAdded_[index]) {
        SendMessageA(toolTip_, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&info));
    } else {
        // A failed add leaves the flag false, so the next call tries to add again.
        toolAdded_[index] = SendMessageA(toolTip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info)) != 0;
    }
}

// Returns only when the box is closed. MessageBoxA pumps messages meanwhile and the main window
// stays enabled, so Handle() can run again inside this call.
void Win32Form::ShowMessage(std::string_view text)
{
    // A string_view need not end in a null character, which MessageBoxA requires.
    const std::string copy(text);
    MessageBoxA(nullptr, copy.c_str(), DebugCaption, MB_OK);
}

void Win32Form::ShowAbout()
{
    // The library's dialog runs its own message loop on this thread; this window's timer
    // and buttons go on meanwhile, and a second press returns at once.
    const bool wasOpen = aboutOpen_;
    // A second press re-enters here with wasOpen true, so the inner call leaves the flag set for
    // the outer one.
    aboutOpen_ = true;
    RK512_AboutBox();
    aboutOpen_ = wasOpen;
}

LRESULT CALLBACK Win32Form::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before this one find no form pointer and fall through to the default
    // handling below.
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *form = reinterpret_cast<Win32Form *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr || form->window_ == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    // No exception may pass through the system's frames: one that escapes a handler is shown
    // and the program goes on, as the message loop would show it.
    try {
        return form->Handle(message, wParam, lParam);
    } catch (const std::exception &e) {
        MessageBoxA(nullptr, e.what(), form->logic_->Description().caption.c_str(), MB_OK | MB_ICONERROR);
    } catch (...) {
        MessageBoxA(nullptr, "Unknown error", form->logic_->Description().caption.c_str(), MB_OK | MB_ICONERROR);
    }
    return 0;
}

LRESULT Win32Form::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
            // Undoes ControlId() to get the row. The kind is checked as well because a click on a
            // panel sends STN_CLICKED, which has the same value 0 as BN_CLICKED.
            const int index = LOWORD(wParam) - ControlId(0);
            const std::vector<ControlDescription> &controls = logic_->Description().controls;
            if (index >= 0 && static_cast<size_t>(index) < controls.size() &&
                controls[static_cast<size_t>(index)].kind == ControlKind::Button)
                logic_->Click(*this, controls[static_cast<size_t>(index)].name);
            return 0;
        }
        break;
    case WM_TIMER:
        if (wParam == TimerId) {
            logic_->Tick(*this);
            return 0;
        }
        break;
    case WM_CLOSE:
        // WM_DESTROY and WM_NCDESTROY are both handled inside this call, so window_ is null when
        // it returns.
        DestroyWindow(window_);
        return 0;
    case WM_DESTROY:
        KillTimer(window_, TimerId);
        // Child windows still exist during WM_DESTROY, so Destroying() can read the controls.
        logic_->Destroying(*this);
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        // The window's last message: clearing both links keeps the destructor and the message loop
        // off a dead handle.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        window_ = nullptr;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

} // namespace

int RunWin32Program(int argc, char **argv, const char *programName,
                    const std::function<std::unique_ptr<FormLogic>(const ProgramOptions &)> &createForm)
{
    ProgramOptions options;
    if (const int status = ApplyProgramOptions(argc, argv, programName, options))
        return status;
    // Registers the common control classes, among them the tool tip class SetToolTip() creates.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    try {
        Win32Form form(createForm(options));
        if (!form.Create(GetModuleHandleW(nullptr)))
            throw std::runtime_error("cannot create the main window");
        MSG msg;
        // The result is 0 for WM_QUIT, which WM_DESTROY posts, and -1 on an error; both end the
        // loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // IsDialogMessageW moves the focus on Tab; a message it has processed must not be
            // dispatched again.
            if (form.Window() != nullptr && IsDialogMessageW(form.Window(), &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } catch (const std::exception &e) {
        MessageBoxA(nullptr, e.what(), programName, MB_OK | MB_ICONERROR);
    } catch (...) {
        MessageBoxA(nullptr, "Unknown error", programName, MB_OK | MB_ICONERROR);
    }
    return 0;
}

} // namespace formkit
