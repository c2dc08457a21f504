/*
 * Counts calls to a handful of system-call functions and can capture the bytes written. Linking
 * with GNU ld's --wrap option for each function sends calls to its __wrap_ version, which bumps a
 * shared counter and forwards to libc through __real_. Calls made inside shared libraries, libc
 * included, are not redirected and go uncounted.
 */
#include "syscall_count.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <ctime>

extern "C" {
ssize_t __real_read(int, void *, size_t);
ssize_t __real_write(int, const void *, size_t);
int __real_poll(pollfd *, nfds_t, int);
int __real_ppoll(pollfd *, nfds_t, const timespec *, const sigset_t *);
int __real_ioctl(int, unsigned long, void *);
int __real_nanosleep(const timespec *, timespec *);
int __real_clock_nanosleep(clockid_t, int, const timespec *, timespec *);
}

namespace {

std::atomic<uint64_t> g_calls{0};
std::atomic<bool> g_recording{false};
std::string g_recorded; // only the measuring thread writes while recording

void Counted()
{
    // Relaxed order is enough because the counter publishes no other data. Wrappers count before
    // forwarding, so failed calls count too.
    g_calls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace syscalls {

uint64_t Count()
{
    return g_calls.load();
}

void RecordWrites(bool on)
{
    // Clearing before the flag goes up makes each recording start empty; switching off keeps the
    // bytes for Recorded().
    if (on)
        g_recorded.clear();
    g_recording.store(on);
}

std::string Recorded()
{
    return g_recorded;
}

} // namespace syscalls

extern "C" {

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    Counted();
    return __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    Counted();
    const ssize_t r = __real_write(fd, buf, n);
    // Keeps just the accepted bytes: a 10-byte write returning 4 appends 4, and -1 appends
    // nothing.
    if (r > 0 && g_recording.load())
        g_recorded.append(static_cast<const char *>(buf), static_cast<size_t>(r));
    return r;
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
    Counted();
    return __real_poll(fds, n, timeout);
}

int __wrap_ppoll(pollfd *fds, nfds_t n, const timespec *t, const sigset_t *mask)
{
    Counted();
    return __real_ppoll(fds, n, t, mask);
}

int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    Counted();
    return __real_ioctl(fd, request, arg);
}

int __wrap_nanosleep(const timespec *t, timespec *rem)
{
    Counted();
    return __real_nanosleep(t, rem);
}

int __wrap_clock_nanosleep(clockid_t c, int flags, const timespec *t, timespec *rem)
{
    Counted();
    return __real_clock_nanosleep(c, flags, t, rem);
}

} // extern "C"
