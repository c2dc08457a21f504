/*
 * Performs a FETCH as a fixed exchange of bytes on a raw terminal line. Open sets the line up and
 * picks the waiting mode; Fetch then alternates Put and Get, each step starting only after the
 * expected answer to the one before. The first unexpected byte or failed call ends Fetch with
 * false, with no retry.
 */
#include "reference_requester.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace reference {

namespace {

constexpr uint8_t STX = 0x02, ETX = 0x03, DLE = 0x10;

// Shared by all descriptors: the latest Open decides how Get waits.
bool g_pollFirst = false;

bool Put(int fd, const uint8_t *p, size_t n)
{
    return write(fd, p, n) == static_cast<ssize_t>(n);
}

// Reads until `want` bytes are in `buf`.
bool Get(int fd, uint8_t *buf, size_t &have, size_t want, size_t room)
{
    while (have < want) {
        pollfd p{fd, POLLIN, 0};
        if (g_pollFirst && poll(&p, 1, -1) <= 0)
            return false;
        const ssize_t r = read(fd, buf + have, room - have);
        if (r <= 0)
            return false;
        have += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

int Open(const char *path, bool pollFirst)
{
    g_pollFirst = pollFirst;
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | (pollFirst ? O_NONBLOCK : 0));
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    cfmakeraw(&t);
    // read() returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIFLUSH);
    return fd;
}

void Close(int fd)
{
    close(fd);
}

bool Fetch(int fd, uint8_t db, uint8_t start, uint8_t words, uint8_t *data)
{
    // Request: header with doubled DLEs, DLE ETX, block check.
    const uint8_t header[10] = {0, 0, 'E', 'D', db, start, 0, words, 0xFF, 0x1F};
    // Even with all ten header bytes doubled, 20 + 3 = 23 bytes fit.
    uint8_t tel[24];
    size_t n = 0;
    for (uint8_t b : header) {
        tel[n++] = b;
        if (b == DLE)
            tel[n++] = DLE;
    }
    tel[n++] = DLE;
    tel[n++] = ETX;
    // Covers the doubled DLEs and DLE ETX too: DB 1, start 0, 1 word gives 0xF2.
    uint8_t bcc = 0;
    for (size_t i = 0; i < n; ++i)
        bcc ^= tel[i];
    tel[n++] = bcc;

    static const uint8_t stx = STX, dle = DLE;
    uint8_t in[1100];
    size_t have = 0;
    // STX, answered by DLE; the request, answered by DLE and the reaction's STX.
    if (!Put(fd, &stx, 1) || !Get(fd, in, have, 1, sizeof in) || in[0] != DLE)
        return false;
    have = 0;
    if (!Put(fd, tel, n) || !Get(fd, in, have, 2, sizeof in) || in[0] != DLE || in[1] != STX)
        return false;
    // The reaction: 4 header bytes, the data with doubled DLEs, DLE ETX, block check.
    have = 0;
    if (!Put(fd, &dle, 1))
        return false;
    size_t out = 0;
    size_t i = 0;
    for (;;) {
        // Two bytes are needed to tell a doubled DLE from the closing DLE ETX.
        if (i + 1 >= have && !Get(fd, in, have, i + 2, sizeof in))
            return false;
        if (in[i] == DLE && in[i + 1] == ETX)
            break;
        const uint8_t b = in[i];
        i += (b == DLE) ? 2 : 1;
        if (i > 4)
            data[out++] = b; // past the reaction header
        if (out > 2u * words)
            return false;
    }
    // i stands on the closing DLE, so the block check is byte i + 2; it is read before the final
    // DLE goes out.
    if (!Get(fd, in, have, i + 3, sizeof in) || in[3] != 0)
        return false;
    return Put(fd, &dle, 1);
}

} // namespace reference
