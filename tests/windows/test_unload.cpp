// Unloading sondrik.dll while a channel polls. FreeLibrary runs the detach under the loader
// lock, where no thread can be joined: the polling thread leaves its loop, signals and is
// ended without running more of the library's code, and the DLL is gone afterwards without
// a hang, a crash or a thread left behind, whatever moment the unload comes. A thread that
// cannot run yet pins the DLL instead. A process that exits while a channel polls skips the
// teardown and ends normally. Each case runs in a child process of its own, which must end
// with the expected code.
#include "dll_child.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace wintest;

namespace {

constexpr uint32_t kWait = kChildWait;
constexpr const char *kExitWhilePolling = "--exit-while-polling";
constexpr const char *kFreeWhilePolling = "--free-while-polling";
constexpr const char *kFreeRightAfterStart = "--free-right-after-start";
constexpr const char *kFreeWhileBusy = "--free-while-busy";
constexpr const char *kStartUnderLoaderLock = "--start-under-loader-lock";

std::wstring DllPath()
{
    return BesideProgram(SONDRIK_DLL_NAME);
}

// Loads the DLL and starts polling channel 5 on the simulator port (see StartPollingIn).
bool LoadAndPoll(HMODULE &lib, int com, bool waitForPage = true)
{
    lib = LoadLibraryW(DllPath().c_str());
    return lib && StartPollingIn(lib, 5, com, waitForPage);
}

// The ids of this process's threads.
std::set<DWORD> ThreadIds()
{
    std::set<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == GetCurrentProcessId())
            ids.insert(te.th32ThreadID);
    }
    CloseHandle(snap);
    return ids;
}

// Handles of the threads that are not in `before`, to wait for their end.
void AddNewThreads(const std::set<DWORD> &before, std::vector<HANDLE> &handles, std::set<DWORD> &seen)
{
    for (DWORD id : ThreadIds()) {
        if (before.count(id) || !seen.insert(id).second)
            continue;
        if (HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id))
            handles.push_back(h);
    }
}

// Child: load, poll and unload, right after StartPolling (`busy` false) or once the thread
// is busy with the line. Every thread the load started must end, leaving as many threads as
// before the load. Exit codes: 1 polling did not start, 2 the DLL stayed loaded, 3 a thread
// did not end, 4 more threads than before the load.
int FreeAndCountThreads(bool busy)
{
    const std::set<DWORD> before = ThreadIds();
    std::vector<HANDLE> started;
    std::set<DWORD> seen;
    HMODULE lib = nullptr;
    const bool polling = LoadAndPoll(lib, wintest::SimulatorPort(), busy);
    AddNewThreads(before, started, seen);
    if (!polling)
        return 1;
    const DWORD t0 = GetTickCount();
    const bool freed = FreeLibrary(lib) && GetModuleHandleW(SONDRIK_DLL_NAME) == nullptr;
    std::fprintf(stderr, "child: FreeLibrary took %lu ms\n", static_cast<unsigned long>(GetTickCount() - t0));
    if (!freed)
        return 2;
    // Threads that came up after the first look (the system's own helpers for a pending
    // serial wait start and end on their own) are waited for too, a few rounds at most.
    bool ended = true;
    for (int round = 0; round < 5 && !started.empty(); ++round) {
        for (HANDLE h : started) {
            ended = WaitForSingleObject(h, kWait) == WAIT_OBJECT_0 && ended;
            CloseHandle(h);
        }
        started.clear();
        AddNewThreads(before, started, seen);
    }
    for (HANDLE h : started)
        CloseHandle(h);
    if (!ended)
        return 3;
    const size_t now = ThreadIds().size();
    std::fprintf(stderr, "child: %zu threads before the load, %zu after the unload\n", before.size(), now);
    std::fflush(stderr);
    return now <= before.size() ? kChildDone : 4;
}

// Child: StartPolling while this thread holds the loader lock, so that the polling thread
// cannot start before the unload. StartPolling gives up waiting for it and pins the DLL:
// FreeLibrary then leaves it loaded, and polling goes on once the lock is free.
// Exit codes: 1 set-up failed, 2 the DLL was unloaded under its thread, 3 no polling after.
int StartUnderLoaderLock()
{
    using LockFn = LONG(NTAPI *)(ULONG, ULONG *, ULONG_PTR *);
    using UnlockFn = LONG(NTAPI *)(ULONG, ULONG_PTR);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto lockLoader = Get<LockFn>(ntdll, "LdrLockLoaderLock");
    auto unlockLoader = Get<UnlockFn>(ntdll, "LdrUnlockLoaderLock");
    if (!lockLoader || !unlockLoader)
        return 1;
    HMODULE lib = LoadLibraryW(DllPath().c_str());
    if (!lib)
        return 1;
    auto setComm = Get<bool(__stdcall *)(short, short, uint32_t, uint8_t, uint8_t, uint8_t, short)>(lib, "RK512_SetComm");
    auto setParam = Get<bool(__stdcall *)(short, int, int, int, short, bool, bool)>(lib, "RK512_SetParam");
    auto addItem = Get<int(__stdcall *)(short, short, short, short, short, short)>(lib, "RK512_AddItem");
    auto open = Get<bool(__stdcall *)(short)>(lib, "RK512_OpenComm");
    auto start = Get<bool(__stdcall *)(short)>(lib, "RK512_StartPolling");
    auto stop = Get<bool(__stdcall *)(short)>(lib, "RK512_StopPolling");
    auto waitPage = Get<bool(__stdcall *)(short, uint32_t)>(lib, "RK512_WaitPageRead");
    if (!setComm || !setParam || !addItem || !open || !start || !stop || !waitPage)
        return 1;
    const short ch = 6;
    if (!setComm(ch, static_cast<short>(wintest::SimulatorPort()), 9600, 2, 8, 0, 0) ||
        !setParam(ch, 1000, 0, 500, 2, true, false) ||
        addItem(ch, 0, 0, 10, 0, 2) != 0 || !open(ch))
        return 1;
    ULONG_PTR cookie = 0;
    if (lockLoader(0, nullptr, &cookie) != 0)
        return 1;
    const bool started = start(ch);
    unlockLoader(0, cookie);
    if (!started)
        return 1;
    (void)FreeLibrary(lib); // our reference goes; the pin keeps the DLL
    if (GetModuleHandleW(SONDRIK_DLL_NAME) != lib)
        return 2;
    return waitPage(ch, kWait) && stop(ch) ? kChildDone : 3;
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

TEST(DllUnload, FreeLibraryWhilePollingEndsTheThread)
{
    if (wintest::SimulatorPort() == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(RunChild(kFreeWhilePolling), kChildDone)
            << "-1: FreeLibrary or the exit hung; 1: polling did not start; 2: the DLL stayed loaded";
}

// Unloads at any moment after StartPolling: at once (the thread has only just started) and
// while it is busy with the line, several times each. No hang, no crash, no thread left.
TEST(DllUnload, UnloadRightAfterStartPollingOrWhileBusyLeavesNoThread)
{
    if (wintest::SimulatorPort() == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    for (const char *mode : {kFreeRightAfterStart, kFreeWhileBusy}) {
        for (int child = 0; child < 3; ++child) {
            SCOPED_TRACE(mode);
            EXPECT_EQ(RunChild(mode), kChildDone)
                << "-1: FreeLibrary or the exit hung (or crashed); 1: polling did not start; 2: the DLL stayed"
                   " loaded; 3: a thread did not end; 4: more threads than before the load";
        }
    }
}

TEST(DllUnload, AThreadThatCannotStartPinsTheDll)
{
    if (wintest::SimulatorPort() == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    EXPECT_EQ(RunChild(kStartUnderLoaderLock), kChildDone)
        << "-1: hung; 1: set-up failed; 2: the DLL was unloaded under its thread; 3: no polling after";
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
    if (argc > 1 && std::string(argv[1]) == kFreeRightAfterStart)
        return FreeAndCountThreads(false);
    if (argc > 1 && std::string(argv[1]) == kFreeWhileBusy)
        return FreeAndCountThreads(true);
    if (argc > 1 && std::string(argv[1]) == kStartUnderLoaderLock)
        return StartUnderLoaderLock();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
