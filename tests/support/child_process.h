#pragma once
// Programs a test or benchmark starts beside itself (a broker, a device server, the gateway):
// a child process with its output in a log file, stopped within a bound, and the free
// loopback ports they listen on. No test framework needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline uint16_t FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Whether something listens on 127.0.0.1:`port` (read from the kernel's table, so that no
// probing connection disturbs the server).
inline bool Listening(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string sl, local, remote, state;
        s >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return true;
    }
    return false;
}

enum class LogMode { Append, Truncate };

// Starts args[0] (a path, or a name looked up in PATH) with its output and errors in
// `logPath`. -1 when no process could be made.
inline pid_t SpawnLogged(std::vector<std::string> args, const std::string &logPath, LogMode mode = LogMode::Append)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | (mode == LogMode::Append ? O_APPEND : O_TRUNC), 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the child's exit and gives its exit status; -1 when it was killed, had to be
// killed after `bound`, or there was none. `pid` is -1 afterwards.
inline int WaitChild(pid_t &pid, std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
{
    if (pid <= 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + bound;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a child's exit; bounded above
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sends `signal` (SIGTERM: a regular stop; SIGKILL: gone at once) and waits as WaitChild.
inline int StopChild(pid_t &pid, int signal = SIGTERM,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
{
    if (pid > 0)
        kill(pid, signal);
    return WaitChild(pid, bound);
}

} // namespace testsupport
