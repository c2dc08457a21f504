/*
 * Test harness helper, preloaded (LD_PRELOAD) into wine while the Windows test programs run
 * against the simulator on a pseudo-terminal. A pty slave has no modem lines and no character
 * framing, and wine's serial code gives up where a real port answers:
 *   - TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC (GetCommModemStatus, EscapeCommFunction and the
 *     line-status polling of WaitCommEvent) fail: they are emulated here, per descriptor,
 *     with CTS, DSR and DCD on, as a connected partner would show them;
 *   - TIOCSBRK/TIOCCBRK and TIOCGICOUNT fail: break requests succeed and the counters read 0;
 *   - tcsetattr refuses a change of parity or character size (EINVAL): the settings are
 *     applied without the framing bits, which a pty ignores anyway;
 *   - the wineserver, a session leader without a terminal, opens the devices for its
 *     clients: opening a pty would make it the server's controlling terminal, and the
 *     simulator's end of the line would then hang up the server. Every open here adds
 *     O_NOCTTY (wine never wants a controlling terminal).
 * Descriptors other than pty slaves are passed through untouched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#define MAX_FDS 4096
#define PARTNER_LINES (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR)

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int own_lines[MAX_FDS]; /* DTR and RTS as set by the program, per descriptor */

static int is_pty_slave(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143; /* UNIX98 pty slaves */
}

static int (*real_ioctl(void))(int, unsigned long, ...)
{
    static int (*fn)(int, unsigned long, ...);
    if (!fn)
        fn = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return fn;
}

static int emulate(int fd, unsigned long request, void *arg)
{
    if (fd >= MAX_FDS)
        return -1;
    int handled = 0;
    pthread_mutex_lock(&lock);
    switch (request) {
    case TIOCMGET:
        if (arg) {
            *(int *)arg = own_lines[fd] | PARTNER_LINES;
            handled = 1;
        }
        break;
    case TIOCMSET:
        if (arg) {
            own_lines[fd] = *(int *)arg & (TIOCM_DTR | TIOCM_RTS);
            handled = 1;
        }
        break;
    case TIOCMBIS:
        if (arg) {
            own_lines[fd] |= *(int *)arg & (TIOCM_DTR | TIOCM_RTS);
            handled = 1;
        }
        break;
    case TIOCMBIC:
        if (arg) {
            own_lines[fd] &= ~(*(int *)arg & (TIOCM_DTR | TIOCM_RTS));
            handled = 1;
        }
        break;
    case TIOCSBRK:
    case TIOCCBRK:
        handled = 1;
        break;
    case TIOCGICOUNT:
        if (arg) {
            memset(arg, 0, sizeof(struct serial_icounter_struct));
            handled = 1;
        }
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&lock);
    return handled ? 0 : -1;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const int r = real_ioctl()(fd, request, arg);
    if (r == 0)
        return r;
    const int err = errno;
    if (is_pty_slave(fd) && emulate(fd, request, arg) == 0)
        return 0;
    errno = err;
    return r;
}

static int open_common(const char *symbol, int at, int dirfd, const char *path, int flags, va_list ap)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(ap, mode_t);
    flags |= O_NOCTTY;
    if (!at) {
        int (*fn)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, symbol);
        return fn(path, flags, mode);
    }
    int (*fn)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, symbol);
    return fn(dirfd, path, flags, mode);
}

#define OPEN_WRAPPER(name)                                  \
    int name(const char *path, int flags, ...)              \
    {                                                       \
        va_list ap;                                         \
        va_start(ap, flags);                                \
        const int r = open_common(#name, 0, -1, path, flags, ap); \
        va_end(ap);                                         \
        return r;                                           \
    }
#define OPENAT_WRAPPER(name)                                   \
    int name(int dirfd, const char *path, int flags, ...)      \
    {                                                          \
        va_list ap;                                            \
        va_start(ap, flags);                                   \
        const int r = open_common(#name, 1, dirfd, path, flags, ap); \
        va_end(ap);                                            \
        return r;                                              \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int tcsetattr(int fd, int action, const struct termios *t)
{
    static int (*real)(int, int, const struct termios *);
    if (!real)
        real = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    const int r = real(fd, action, t);
    if (r == 0 || errno != EINVAL || !t || !is_pty_slave(fd))
        return r;
    struct termios now, adjusted = *t;
    if (tcgetattr(fd, &now) != 0) {
        errno = EINVAL;
        return r;
    }
    const tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR;
    adjusted.c_cflag = (t->c_cflag & ~framing) | (now.c_cflag & framing);
    if (real(fd, action, &adjusted) == 0)
        return 0;
    errno = EINVAL;
    return r;
}
