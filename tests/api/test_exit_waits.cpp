// Process exit while a channel polls and client threads wait inside the library: the
// process ends without a hang or a crash, and the device is free afterwards.
#include "sondrik.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr short kChannel = 9;

// The child: polling into a silent line, four clients waiting for writes and reads that
// never complete, then exit() from the main thread while they wait.
[[noreturn]] void ExitWhileWaiting(const char *device)
{
    if (!RK512_SetCommDevice(kChannel, device) || !RK512_SetParam(kChannel, 100, 0, 50, 1, true, false))
        _exit(10);
    RK512_AddItem(kChannel, 0, 0, 1, 0, 1); // on request
    RK512_AddItem(kChannel, 0, 0, 1, 1, 1); // on request
    RK512_AddItem(kChannel, 0, 0, 1, 2, 2); // cyclic
    if (!RK512_OpenComm(kChannel) || !RK512_StartPolling(kChannel))
        _exit(11);
    for (int c = 0; c < 4; ++c)
        std::thread([c] {
            for (;;) {
                if (c % 2)
                    RK512_WaitWriteValue(kChannel, 0, c, 60000);
                else
                    RK512_WaitReadValue(kChannel, 1, 60000);
            }
        }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // every client inside its wait
    std::exit(0);
}

// Waits (bounded) for the child; -1 when it did not end in time (then it is killed).
int WaitForChild(pid_t pid, int timeoutMs)
{
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace

TEST(ProcessExit, WithPollingAndClientsWaitingEndsCleanlyAndFreesTheDevice)
{
    for (int round = 0; round < 3; ++round) { // the threads stand at other places each time
        SCOPED_TRACE(round);
        testsupport::PtyPair pty; // nobody answers: the waits never complete
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            ExitWhileWaiting(pty.path().c_str());
        const int status = WaitForChild(pid, 30000);
        ASSERT_NE(status, -1) << "the process did not end";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }
}
