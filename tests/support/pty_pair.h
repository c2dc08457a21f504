#pragma once
// A pseudo-terminal pair for tests: the library opens the slave path, the test (or the
// simulator) holds the master. An extra slave descriptor keeps the line alive and lets
// tests read the terminal settings that the library applied.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class PtyPair {
public:
    PtyPair()
    {
        // On a loaded machine the pseudo-terminals may run out for a moment (another test's
        // are not closed yet): a few tries over about a second, then the system's reason.
        char name[256] = {};
        int err = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) {
                err = 0;
                break;
            }
            err = errno;
            master_ = slave_ = -1;
            if (err != EAGAIN && err != ENOSPC && err != EMFILE && err != ENFILE && err != ENOENT && err != EIO)
                break;
            usleep(100000);
        }
        if (err != 0)
            throw std::runtime_error(std::string("no pseudo-terminal for the test (openpty: ") + std::strerror(err) + ")");
        path_ = name;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    void closeMaster()
    {
        close(master_);
        master_ = -1;
    }

    void send(const std::vector<uint8_t> &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t r = write(master_, bytes.data() + done, bytes.size() - done);
            if (r > 0)
                done += static_cast<size_t>(r);
            else {
                pollfd p{master_, POLLOUT, 0};
                poll(&p, 1, 1000);
            }
        }
    }

    // Reads until `count` bytes arrived or `timeoutMs` of silence passed.
    std::vector<uint8_t> receive(size_t count, int timeoutMs = 2000) const
    {
        std::vector<uint8_t> out;
        uint8_t buf[4096];
        while (out.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            ssize_t r = read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    termios settings() const
    {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Number of open file descriptors of this process.
inline int OpenFdCount()
{
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

} // namespace testsupport
