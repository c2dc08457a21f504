#pragma once
// Driving a program window of another process the way a user would, through its messages:
// finding the window and its controls, reading and setting texts, pressing buttons, the
// "Debug..." result boxes; and screenshots of the X screen (xwd and ImageMagick, run by
// wine/screenshot.sh) read back to check where the controls were drawn. Every wait polls
// with a bound.
#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace guidrive {

using Clock = std::chrono::steady_clock;
inline constexpr auto kWait = std::chrono::seconds(30); // generous: wine shares the machine

template <typename F>
bool Eventually(F &&cond, std::chrono::milliseconds bound = kWait)
{
    const auto end = Clock::now() + bound;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        Sleep(20);
    }
    return true;
}

inline std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end()); // the texts here are ASCII
}

// The visible top-level window of process `pid` with this caption (and class, when given).
inline HWND TopWindow(DWORD pid, const std::string &caption, const wchar_t *windowClass = nullptr)
{
    struct Search {
        DWORD pid;
        std::wstring caption;
        const wchar_t *cls;
        HWND found;
    } s{pid, Wide(caption), windowClass, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto *s = reinterpret_cast<Search *>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner != s->pid || !IsWindowVisible(w))
                return TRUE;
            wchar_t text[128] = {}, cls[128] = {};
            GetWindowTextW(w, text, 128);
            GetClassNameW(w, cls, 128);
            if (s->caption == text && (!s->cls || lstrcmpiW(s->cls, cls) == 0)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The text of a control of another process (WM_GETTEXT carries it across).
inline std::string Text(HWND w)
{
    wchar_t buf[512] = {};
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 10000, &n))
        return "<no answer>";
    std::string out;
    for (DWORD_PTR i = 0; i < n; ++i)
        out += static_cast<char>(buf[i]);
    return out;
}

inline bool SetText(HWND w, const std::string &text)
{
    const std::wstring wide = Wide(text);
    DWORD_PTR r = 0;
    return SendMessageTimeoutW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG, 10000,
                               &r) != 0;
}

// Presses a button; posted, so that a handler that opens a modal box does not hold us.
inline bool Press(HWND button)
{
    return PostMessageW(button, BM_CLICK, 0, 0) != 0;
}

// Waits until the window's thread has handled everything sent before.
inline bool Settle(HWND w)
{
    DWORD_PTR r = 0;
    return SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &r) != 0;
}

// The "Debug..." result box of process `pid` and its message; OK closes it.
struct ResultBox {
    HWND window = nullptr;
    std::string text;
};

inline ResultBox WaitForResultBox(DWORD pid)
{
    ResultBox box;
    Eventually([&] { return (box.window = TopWindow(pid, "Debug...", L"#32770")) != nullptr; });
    if (box.window != nullptr)
        box.text = Text(GetDlgItem(box.window, 0xFFFF)); // a message box's text control
    return box;
}

inline bool CloseResultBox(const ResultBox &box)
{
    PostMessageW(box.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return Eventually([&] { return !IsWindow(box.window) || !IsWindowVisible(box.window); });
}

// A program under test, ended by force if the test leaves it running.
class Program {
public:
    // `args`: the command line after the program's name.
    explicit Program(const std::wstring &exe, const std::wstring &args = {})
    {
        std::wstring cmd = L"\"" + exe + L"\"";
        if (!args.empty())
            cmd += L" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
    }
    ~Program()
    {
        if (!started_)
            return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi_.hProcess, 99);
            WaitForSingleObject(pi_.hProcess, 30000);
        }
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool Started() const { return started_; }
    DWORD Pid() const { return pi_.dwProcessId; }
    // The exit code, or -1 when the program did not end within the bound.
    long WaitForExit()
    {
        if (WaitForSingleObject(pi_.hProcess, 30000) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION pi_{};
};

// The folder of this test program, where the programs and the DLL are.
inline std::wstring ProgramDir()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p = path;
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// A picture of the whole screen, RGB.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    COLORREF At(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return CLR_INVALID;
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return RGB(rgb[i], rgb[i + 1], rgb[i + 2]);
    }
};

inline std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Screenshots are taken when the harness names the script and the folder for them
// (SONDRIK_SCREENSHOT, SONDRIK_GUI_OUTPUT: host paths).
inline bool CanTakeScreenshots()
{
    return !Env("SONDRIK_SCREENSHOT").empty() && !Env("SONDRIK_GUI_OUTPUT").empty();
}

inline std::wstring HostPath(const std::string &unixPath)
{
    std::wstring p = L"Z:";
    for (char c : unixPath)
        p += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return p;
}

// Binary PPM (P6, 8 bits a channel); comment lines in the header are skipped.
inline bool ReadPpm(const std::wstring &path, Picture &pic)
{
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (!f)
        return false;
    auto token = [f]() {
        std::string t;
        int c = std::fgetc(f);
        while (c != EOF && (std::isspace(c) || c == '#')) {
            if (c == '#')
                while (c != EOF && c != '\n')
                    c = std::fgetc(f);
            c = std::fgetc(f);
        }
        while (c != EOF && !std::isspace(c)) {
            t += static_cast<char>(c);
            c = std::fgetc(f);
        }
        return t; // the one white-space character after the token is consumed
    };
    const std::string magic = token();
    pic.width = std::atoi(token().c_str());
    pic.height = std::atoi(token().c_str());
    const std::string maxval = token();
    bool ok = magic == "P6" && maxval == "255" && pic.width > 0 && pic.height > 0 && pic.width <= 16384 &&
              pic.height <= 16384;
    if (ok) {
        pic.rgb.resize(static_cast<size_t>(pic.width) * pic.height * 3);
        ok = std::fread(pic.rgb.data(), 1, pic.rgb.size(), f) == pic.rgb.size();
    }
    std::fclose(f);
    return ok;
}

// Takes a screenshot into SONDRIK_GUI_OUTPUT/name (PNG, kept) and reads it back.
inline bool Screenshot(const std::string &name, Picture &pic)
{
    const std::string png = Env("SONDRIK_GUI_OUTPUT") + "/" + name;
    const std::string ppm = png.substr(0, png.size() - 4) + ".ppm";
    DeleteFileW(HostPath(png).c_str());
    DeleteFileW(HostPath(ppm).c_str());
    // wine starts a host program directly; it cannot be waited for, its result file can.
    std::wstring cmd = L"/bin/sh \"" + Wide(Env("SONDRIK_SCREENSHOT")) + L"\" \"" + Wide(png) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!Eventually([&] { return GetFileAttributesW(HostPath(png).c_str()) != INVALID_FILE_ATTRIBUTES; }))
        return false;
    const bool ok = ReadPpm(HostPath(ppm), pic);
    DeleteFileW(HostPath(ppm).c_str());
    std::printf("screenshot: %s\n", png.c_str());
    return ok;
}

} // namespace guidrive
