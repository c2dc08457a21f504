// Unloading the library while a channel polls ends the polling thread first.
#include "sondrik.h"
#include "../support/pty_pair.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <gtest/gtest.h>

TEST(LibraryUnload, StopsPollingThreadsBeforeFreeingChannels)
{
    testsupport::PtyPair pty;
    void *lib = dlopen(SONDRIK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto setDevice = reinterpret_cast<bool (*)(short, const char *)>(dlsym(lib, "RK512_SetCommDevice"));
    auto setParam = reinterpret_cast<bool (*)(short, int, int, int, short, bool, bool)>(dlsym(lib, "RK512_SetParam"));
    auto addItem = reinterpret_cast<int (*)(short, short, short, short, short, short)>(dlsym(lib, "RK512_AddItem"));
    auto open = reinterpret_cast<bool (*)(short)>(dlsym(lib, "RK512_OpenComm"));
    auto start = reinterpret_cast<bool (*)(short)>(dlsym(lib, "RK512_StartPolling"));
    auto started = reinterpret_cast<bool (*)(short)>(dlsym(lib, "RK512_IsStarted"));
    ASSERT_TRUE(setDevice && setParam && addItem && open && start && started);
    ASSERT_TRUE(setDevice(9, pty.path().c_str()));
    ASSERT_TRUE(setParam(9, 100, 0, 10, 1, true, false));
    ASSERT_EQ(addItem(9, 0, 0, 1, 0, 2), 0); // cyclic: the thread keeps sending STX into silence
    ASSERT_TRUE(open(9));
    ASSERT_TRUE(start(9));
    ASSERT_TRUE(started(9));
    EXPECT_EQ(dlclose(lib), 0); // returns once the thread has ended and the port is closed
    // The device is free again: the library no longer holds it.
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

// The same for the listener of a channel that serves data blocks, caught in the middle of a
// job the PLC started (its telegram broken off), with a waiter on the job queue.
TEST(LibraryUnload, EndsTheServingListenerBeforeFreeingChannels)
{
    testsupport::PtyPair pty;
    void *lib = dlopen(SONDRIK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto setDevice = reinterpret_cast<bool (*)(short, const char *)>(dlsym(lib, "RK512_SetCommDevice"));
    auto setParam = reinterpret_cast<bool (*)(short, int, int, int, short, bool, bool)>(dlsym(lib, "RK512_SetParam"));
    auto define = reinterpret_cast<bool (*)(short, short, short, short)>(dlsym(lib, "RK512_DefineServedBlock"));
    auto open = reinterpret_cast<bool (*)(short)>(dlsym(lib, "RK512_OpenComm"));
    ASSERT_TRUE(setDevice && setParam && define && open);
    ASSERT_TRUE(setDevice(9, pty.path().c_str()));
    ASSERT_TRUE(setParam(9, 5000, 0, 10, 1, true, false));
    ASSERT_TRUE(open(9));
    ASSERT_TRUE(define(9, 20, 4, RK512_SERVE_READ));
    pty.send({0x02});
    ASSERT_EQ(pty.receive(1), std::vector<uint8_t>{0x10}); // the listener took the job
    pty.send({0x00, 0x00, 0x45}); // and waits for the rest of the telegram
    EXPECT_EQ(dlclose(lib), 0);
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}
