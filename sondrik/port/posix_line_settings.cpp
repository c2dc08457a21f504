#include "port/posix_line_settings.h"

namespace sondrik {

namespace {

struct BaudEntry {
    uint32_t rate;
    speed_t code;
};

constexpr BaudEntry kBaudTable[] = {
    {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

} // namespace

bool MakeRawTermios(termios &tio, const LineSettings &s, bool &customBaud)
{
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR);
    switch (s.dataBits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return false;
    }
    switch (s.parity) {
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    case 3: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (s.parity != 0)
        tio.c_iflag |= IGNPAR; // a character with a parity error is dropped, not delivered
    if (s.stopBits != 0)
        tio.c_cflag |= CSTOPB;
    if (s.handshake.OutxCtsFlow || s.handshake.RtsControl == 2)
        tio.c_cflag |= CRTSCTS;
    if (s.handshake.OutX)
        tio.c_iflag |= IXON;
    if (s.handshake.InX)
        tio.c_iflag |= IXOFF;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    customBaud = true;
    for (const auto &e : kBaudTable) {
        if (e.rate == s.baud) {
            cfsetispeed(&tio, e.code);
            cfsetospeed(&tio, e.code);
            customBaud = false;
        }
    }
    return true;
}

bool FramingApplied(const termios &wanted, const termios &now)
{
    constexpr tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    return (wanted.c_cflag & framing) == (now.c_cflag & framing);
}

} // namespace sondrik
