// Kept in a file of its own: the kernel's termios2 header cannot be combined with <termios.h>.
#include "port/posix_custom_baud.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace sondrik {

bool SetCustomBaud(int fd, uint32_t baud)
{
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    tio.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    tio.c_cflag |= static_cast<tcflag_t>(BOTHER) << IBSHIFT;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

} // namespace sondrik
