// A minimal DLL built with the flags of sondrik.dll (the same compiler, -static: winpthread
// and libstdc++ linked in, so it has a TLS directory and TLS callbacks as ours has). It
// starts and joins one std::thread that uses a thread_local, and nothing else: whatever goes
// wrong when it is loaded again is not our library's doing.
#include <windows.h>

#include <thread>

namespace {
thread_local int t_rounds = 0;
}

extern "C" __declspec(dllexport) int __stdcall ProbeRunThread()
{
    int seen = 0;
    std::thread t([&seen] { seen = ++t_rounds; });
    t.join();
    return seen;
}
