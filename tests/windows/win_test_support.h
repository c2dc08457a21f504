#pragma once
// What the Windows test programs share: the COM port the harness connected to a simulator,
// and whether they run under wine.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace wintest {

// The COM port number with the simulator behind it (SONDRIK_TEST_COM, set by the harness),
// or 0 when there is none.
inline int SimulatorPort()
{
    const char *v = std::getenv("SONDRIK_TEST_COM");
    return v ? std::atoi(v) : 0;
}

inline std::string ComDevice(int port)
{
    return "\\\\.\\COM" + std::to_string(port);
}

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh, empty directory for the test's files; removed with its files at the end.
class TempDir {
public:
    TempDir()
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, base);
        path_ = std::wstring(base, n) + L"sondrik-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter_++);
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempDir() { RemoveTree(path_); }
    const std::wstring &path() const { return path_; }

    // The path in the ANSI code page, for the library's 8-bit file names; empty when a
    // character of it has no form there.
    static std::string Ansi(const std::wstring &w)
    {
        BOOL lossy = FALSE;
        const bool utf8 = GetACP() == CP_UTF8; // knows no default characters
        const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
        BOOL *used = utf8 ? nullptr : &lossy;
        const int n =
            WideCharToMultiByte(CP_ACP, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, used);
        std::string out(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, used);
        return lossy ? std::string() : out;
    }

private:
    static void RemoveTree(const std::wstring &dir)
    {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = fd.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring full = dir + L"\\" + name;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    RemoveTree(full);
                } else {
                    SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(full.c_str());
                }
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryW(dir.c_str());
    }

    static inline int counter_ = 0;
    std::wstring path_;
};

inline std::string ReadFileText(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        text.append(buf, got);
    CloseHandle(h);
    return text;
}

inline bool WriteFileText(const std::wstring &path, const std::string &text)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
    CloseHandle(h);
    return ok;
}

} // namespace wintest
