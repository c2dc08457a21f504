// Unloading sondrik.dll while a channel polls. FreeLibrary runs the detach under the loader
// lock, where no thread can be joined: the polling thread leaves its loop, signals and parks
// for good, and the DLL is gone afterwards without a hang or a crash. A process that exits
// while a channel polls skips the teardown and ends normally. Each case runs in a child
// process of its own, which must end with the expected code.
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kWait = 20000;
constexpr const char *kExitWhilePolling = "--exit-while-polling";
constexpr const char *kFreeWhilePolling = "--free-while-polling";
constexpr int kChildDone = 7;

std::wstring ProgramPath()
{
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH + 1);
    return std::wstring(buf, n);
}

std::wstring DllPath()
{
    const std::wstring exe = ProgramPath();
    return exe.substr(0, exe.find_last_of(L"\\/") + 1) + SONDRIK_DLL_NAME;
}

template <typename F>
F Get(HMODULE lib, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

// Loads the DLL and starts polling channel 5 on the simulator port; true once a page has
// been read, so the thread is busy with the line when the caller goes on.
bool LoadAndPoll(HMODULE &lib, int com)
{
    lib = LoadLibraryW(DllPath().c_str());
    if (!lib)
        return false;
    auto setComm = Get<bool(__stdcall *)(short, short, uint32_t, uint8_t, uint8_t, uint8_t, short)>(lib, "RK512_SetComm");
    auto setParam = Get<bool(__stdcall *)(short, int, int, int, short, bool, bool)>(lib, "RK512_SetParam");
    auto addItem = Get<int(__stdcall *)(short, short, short, short, short, short)>(lib, "RK512_AddItem");
    auto open = Get<bool(__stdcall *)(short)>(lib, "RK512_OpenComm");
    auto start = Get<bool(__stdcall *)(short)>(lib, "RK512_StartPolling");
    auto waitPage = Get<bool(__stdcall *)(short, uint32_t)>(lib, "RK512_WaitPageRead");
    if (!setComm || !setParam || !addItem || !open || !start || !waitPage)
        return false;
    const short ch = 5;
    return setComm(ch, static_cast<short>(com), 9600, 2, 8, 0, 0) && setParam(ch, 1000, 0, 500, 2, true, false) &&
           addItem(ch, 0, 0, 10, 0, 2) == 0 && addItem(ch, 0, 0, 10, 1, 2) == 1 && open(ch) && start(ch) &&
           waitPage(ch, kWait);
}

} // namespace

TEST(DllUnload, EveryLoadStartsWithFreshChannels)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HMODULE lib = LoadLibraryW(DllPath().c_str());
        ASSERT_NE(lib, nullptr);
        auto count = Get<int(__stdcall *)(short)>(lib, "RK512_ItemsCount");
        auto addItem = Get<int(__stdcall *)(short, short, short, short, short, short)>(lib, "RK512_AddItem");
        ASSERT_TRUE(count && addItem);
        EXPECT_EQ(count(0), 0);
        EXPECT_EQ(count(255), 0);
        EXPECT_EQ(addItem(0, 0, 0, 1, 0, 2), 0);
        EXPECT_EQ(addItem(256, 0, 0, 1, 0, 2), -1);
        EXPECT_EQ(count(0), 1);
        EXPECT_TRUE(FreeLibrary(lib));
        EXPECT_EQ(GetModuleHandleW(SONDRIK_DLL_NAME), nullptr);
    }
}

// Runs this program with `flag`; its exit code, or -1 when it did not end in time.
long RunChild(const char *flag)
{
    std::wstring cmd = L"\"" + ProgramPath() + L"\" " + std::wstring(flag, flag + strlen(flag));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return -2;
    const DWORD w = WaitForSingleObject(pi.hProcess, 50000);
    if (w != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return w == WAIT_OBJECT_0 ? static_cast<long>(code) : -1;
}

TEST(DllUnload, FreeLibraryWhilePollingEndsTheThread)
{
    if (wintest::SimulatorPort() == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(RunChild(kFreeWhilePolling), kChildDone)
            << "-1: FreeLibrary or the exit hung; 1: polling did not start; 2: the DLL stayed loaded";
}

TEST(DllUnload, ProcessExitWhilePolling)
{
    if (wintest::SimulatorPort() == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    EXPECT_EQ(RunChild(kExitWhilePolling), kChildDone) << "-1: the exit hung; 1: polling did not start";
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == kExitWhilePolling) {
        // Returns from main with the polling thread running: the runtime exits the process.
        HMODULE lib = nullptr;
        return LoadAndPoll(lib, wintest::SimulatorPort()) ? kChildDone : 1;
    }
    if (argc > 1 && std::string(argv[1]) == kFreeWhilePolling) {
        HMODULE lib = nullptr;
        if (!LoadAndPoll(lib, wintest::SimulatorPort()))
            return 1;
        const DWORD start = GetTickCount();
        const bool freed = FreeLibrary(lib) && GetModuleHandleW(SONDRIK_DLL_NAME) == nullptr;
        // Tells a hang in the unload from one in the exit that follows.
        std::fprintf(stderr, "child: FreeLibrary took %lu ms\n", static_cast<unsigned long>(GetTickCount() - start));
        std::fflush(stderr);
        return freed ? kChildDone : 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
