#pragma once
// What the tests that load and unload sondrik.dll at run time share: the DLL beside the
// program, its functions by name, a channel that polls the simulator, and child processes of
// the test program itself (each case that may crash or hang runs in one of its own).
#include "win_test_support.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace wintest {

constexpr uint32_t kChildWait = 20000;
constexpr int kChildDone = 7; // what a child that did all it was asked returns

inline std::wstring ProgramPath()
{
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
    return std::wstring(buf, n);
}

// A DLL in the program's folder.
inline std::wstring BesideProgram(const wchar_t *name)
{
    const std::wstring exe = ProgramPath();
    return exe.substr(0, exe.find_last_of(L"\\/") + 1) + name;
}

template <typename F>
F Get(HMODULE lib, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

// Sets up channel `ch` of a loaded sondrik.dll on COM `com` (or on `device`, a tcp:// or
// rfc2217:// address, when given), with two items, and starts polling. With `waitForPage`,
// true once a page has been read, so the thread is busy with the line when the caller goes
// on; without, true as soon as StartPolling has returned.
inline bool StartPollingIn(HMODULE lib, short ch, int com, bool waitForPage = true, const char *device = nullptr)
{
    auto setDevice = Get<bool(__stdcall *)(short, const char *)>(lib, "RK512_SetCommDevice");
    auto setComm = Get<bool(__stdcall *)(short, short, uint32_t, uint8_t, uint8_t, uint8_t, short)>(lib, "RK512_SetComm");
    auto setParam = Get<bool(__stdcall *)(short, int, int, int, short, bool, bool)>(lib, "RK512_SetParam");
    auto addItem = Get<int(__stdcall *)(short, short, short, short, short, short)>(lib, "RK512_AddItem");
    auto open = Get<bool(__stdcall *)(short)>(lib, "RK512_OpenComm");
    auto start = Get<bool(__stdcall *)(short)>(lib, "RK512_StartPolling");
    auto waitPage = Get<bool(__stdcall *)(short, uint32_t)>(lib, "RK512_WaitPageRead");
    if (!setDevice || !setComm || !setParam || !addItem || !open || !start || !waitPage)
        return false;
    return (!device || setDevice(ch, device)) && setComm(ch, static_cast<short>(com), 9600, 2, 8, 0, 0) &&
           setParam(ch, 1000, 0, 500, 2, true, false) && addItem(ch, 0, 0, 10, 0, 2) == 0 &&
           addItem(ch, 0, 0, 10, 1, 2) == 1 && open(ch) && start(ch) && (!waitForPage || waitPage(ch, kChildWait));
}

// Runs this program with `args`; its exit code, or -1 when it did not end in time.
inline long RunChild(const std::string &args, DWORD bound = 50000)
{
    std::wstring cmd = L"\"" + ProgramPath() + L"\" " + std::wstring(args.begin(), args.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return -2;
    const DWORD w = WaitForSingleObject(pi.hProcess, bound);
    if (w != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return w == WAIT_OBJECT_0 ? static_cast<long>(code) : -1;
}

} // namespace wintest
