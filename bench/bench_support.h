#pragma once
// What the benchmark programs share: an s5sim process on a pseudo-terminal, clocks and the
// process's own figures from /proc. S5SIM_PATH names the simulator program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace benchsupport {

#ifdef S5SIM_PATH
// An s5sim process serving a pseudo-terminal (path empty when it could not start).
struct Sim {
    pid_t pid = -1;
    std::string path;
};

inline Sim StartSim(unsigned paceBaud, unsigned maxData = 0, unsigned reactionDelayMs = 0)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string baud = std::to_string(paceBaud ? paceBaud : 9600);
    std::vector<const char *> argv = {S5SIM_PATH, "--pty", "--baud", baud.c_str()};
    if (paceBaud)
        argv.push_back("--pace");
    const std::string limit = std::to_string(maxData);
    if (maxData) {
        argv.push_back("--max-data");
        argv.push_back(limit.c_str());
    }
    const std::string delay = std::to_string(reactionDelayMs);
    if (reactionDelayMs) {
        argv.push_back("--reaction-delay");
        argv.push_back(delay.c_str());
    }
    argv.push_back(nullptr);
    Sim sim;
    if (posix_spawn(&sim.pid, S5SIM_PATH, &fa, nullptr, const_cast<char **>(argv.data()), environ) != 0)
        sim.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char line[256] = {};
    size_t n = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (n < sizeof line - 1 && poll(&p, 1, 5000) > 0) {
        if (read(fds[0], line + n, 1) != 1 || line[n] == '\n')
            break;
        ++n;
    }
    line[n] = 0;
    close(fds[0]);
    sim.path = line;
    return sim;
}

inline void StopSim(Sim &sim)
{
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        waitpid(sim.pid, nullptr, 0);
    }
    sim.pid = -1;
}

#endif

inline double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double ProcessCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A field of /proc/PID/status (VmRSS, Threads ...) of this process, or of `pid`; -1 if none.
inline long StatusField(const char *name, pid_t pid = 0)
{
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    const size_t len = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

} // namespace benchsupport
