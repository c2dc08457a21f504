// Unloading sondrik.dll while a channel polls. FreeLibrary runs the detach under the loader
// lock, where no thread can be joined: the polling thread is ended through its done signal,
// and the DLL is gone afterwards without a hang or a crash. A process that exits while a
// channel polls skips the teardown and ends normally.
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kWait = 20000;
constexpr const char *kChildFlag = "--exit-while-polling";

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

TEST(DllUnload, FreeLibraryWhilePollingEndsTheThread)
{
    const int com = wintest::SimulatorPort();
    if (com == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HMODULE lib = nullptr;
        ASSERT_TRUE(LoadAndPoll(lib, com));
        EXPECT_TRUE(FreeLibrary(lib));
        EXPECT_EQ(GetModuleHandleW(SONDRIK_DLL_NAME), nullptr); // really unloaded
    }
}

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

TEST(DllUnload, ProcessExitWhilePolling)
{
    const int com = wintest::SimulatorPort();
    if (com == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    std::wstring cmd = L"\"" + ProgramPath() + L"\" " + std::wstring(kChildFlag, kChildFlag + strlen(kChildFlag));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    const DWORD w = WaitForSingleObject(pi.hProcess, 120000);
    if (w != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(w, WAIT_OBJECT_0) << "the process did not end";
    EXPECT_EQ(code, 7u) << "the child could not start polling (1) or crashed on exit";
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == kChildFlag) {
        // Returns from main with the polling thread running: the runtime exits the process.
        HMODULE lib = nullptr;
        return LoadAndPoll(lib, wintest::SimulatorPort()) ? 7 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
