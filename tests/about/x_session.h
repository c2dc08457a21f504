#pragma once
// Child processes with bounded waits, and a private Xvfb server for the dialog tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace xsession {

inline bool InPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string dir = dirs.substr(from, to - from);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        from = to + 1;
    }
    return false;
}

// One child process. Its end is awaited through a pidfd, so every wait has a bound and no
// wait polls.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { Stop(); }

    // Starts argv[0] from PATH with the environment of this process; the child's output goes
    // to /dev/null unless keepOutput.
    bool Start(const std::vector<std::string> &args, bool keepOutput = false)
    {
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!keepOutput) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        return true;
    }

    // Waits up to timeout for the end; answers the exit status, or -1 when it did not end.
    int Wait(std::chrono::milliseconds timeout)
    {
        if (pid_ < 0)
            return -1;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
                return -1;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        CloseFd();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Stop()
    {
        if (pid_ < 0)
            return;
        kill(pid_, SIGTERM);
        if (Wait(std::chrono::seconds(10)) < 0 && pid_ >= 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        CloseFd();
    }

    pid_t Pid() const { return pid_; }

private:
    void CloseFd()
    {
        if (pidfd_ >= 0)
            close(pidfd_);
        pidfd_ = -1;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// Runs a short command to its end; answers its exit status, -1 when it could not be
// started or did not end within the bound.
inline int Run(const std::vector<std::string> &args,
               std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    Child c;
    if (!c.Start(args))
        return -1;
    return c.Wait(timeout);
}

// An Xvfb server on a display number it picks itself (-displayfd), so that parallel runs
// never collide.
class Xvfb {
public:
    ~Xvfb() { server_.Stop(); }

    bool Start(int width, int height, std::string *error)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            *error = "pipe failed";
            return false;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const bool started = server_.Start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                            "0", std::to_string(width) + "x" +
                                                     std::to_string(height) + "x24",
                                            "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        if (!started) {
            close(fds[0]);
            *error = "Xvfb could not be started";
            return false;
        }
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            *error = "Xvfb did not report its display";
            server_.Stop();
            return false;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    const std::string &Display() const { return display_; }

private:
    Child server_;
    std::string display_;
};

} // namespace xsession
