#pragma once
// The requesting station, played by a test with hand-built bytes over the simulator's
// pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t STX = 0x02, ETX = 0x03, DLE = 0x10, NAK = 0x15;

// Generous bound for anything the simulator answers at once.
constexpr int kAnswerMs = 3000;
// Window in which a silent simulator must stay silent.
constexpr int kSilenceMs = 300;

inline Bytes Doubled(const Bytes &in)
{
    Bytes out;
    for (uint8_t b : in) {
        out.push_back(b);
        if (b == DLE)
            out.push_back(DLE);
    }
    return out;
}

inline uint8_t Xor(const Bytes &in)
{
    uint8_t x = 0;
    for (uint8_t b : in)
        x ^= b;
    return x;
}

// A telegram as it goes on the line: content doubled, DLE ETX, block check character.
inline Bytes Telegram(const Bytes &content, bool blockCheck = true)
{
    Bytes t = Doubled(content);
    t.push_back(DLE);
    t.push_back(ETX);
    if (blockCheck)
        t.push_back(Xor(t));
    return t;
}

// The 10-byte RK 512 request header.
inline Bytes Header(char command, char area, uint8_t db, uint8_t start, uint8_t length)
{
    return {0x00, 0x00, static_cast<uint8_t>(command), static_cast<uint8_t>(area), db, start, 0x00, length, 0xFF, 0x1F};
}

inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Requester {
public:
    explicit Requester(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    // Takes over a connected, non-blocking descriptor (a socket to s5sim --listen).
    explicit Requester(int fd) : fd_(fd) {}
    ~Requester()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Requester(const Requester &) = delete;
    Requester &operator=(const Requester &) = delete;

    int fd() const { return fd_; }

    void send(const Bytes &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (r > 0) {
                done += static_cast<size_t>(r);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                if (poll(&p, 1, kAnswerMs) <= 0)
                    throw std::runtime_error("line does not take output");
            }
        }
    }

    // Up to `count` bytes, waiting at most `timeoutMs` for each.
    Bytes receive(size_t count, int timeoutMs = kAnswerMs) const
    {
        Bytes out;
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                break;
            uint8_t buf[256];
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // Whatever arrives until the line has been quiet for `quietMs`.
    Bytes drain(int quietMs = kSilenceMs) const { return receive(1 << 16, quietMs); }

    // A telegram up to DLE ETX (respecting doubled DLEs) and, with the block check, one more
    // byte, exactly as it came.
    Bytes receiveTelegram(bool blockCheck = true) const
    {
        Bytes out;
        bool dle = false;
        for (;;) {
            Bytes b = receive(1);
            if (b.empty())
                return out;
            out.push_back(b[0]);
            if (dle) {
                dle = false;
                if (b[0] == ETX)
                    break;
            } else if (b[0] == DLE) {
                dle = true;
            }
        }
        if (blockCheck)
            out = Cat(out, receive(1));
        return out;
    }

    // A whole job as a well-behaved requester runs it: STX, request, reaction, final DLE.
    // Returns the reaction telegram as received (empty when the exchange broke off).
    Bytes job(const Bytes &content, bool blockCheck = true) const
    {
        send({STX});
        if (receive(1) != Bytes{DLE})
            return {};
        send(Telegram(content, blockCheck));
        if (receive(1) != Bytes{DLE})
            return {};
        if (receive(1) != Bytes{STX})
            return {};
        send({DLE});
        Bytes reaction = receiveTelegram(blockCheck);
        send({DLE});
        return reaction;
    }

private:
    int fd_ = -1;
};

} // namespace simtest
