#pragma once
// Turns the port's line settings into a raw-mode termios (Linux).
#include "port/comm_port.h"

#include <termios.h>

namespace sondrik {

struct LineSettings {
    uint32_t baud = 9600;
    uint8_t parity = 0;
    uint8_t dataBits = 8;
    uint8_t stopBits = 0;
    Handshake handshake;
};

// Fills `tio` (raw mode) from the settings. `customBaud` tells that the rate has no
// classic termios constant and must be set separately. False when the terminal driver
// cannot represent the settings (4 data bits).
bool MakeRawTermios(termios &tio, const LineSettings &s, bool &customBaud);

// True when the driver kept the character framing that was asked for (data bits, parity
// and stop bits); some drivers drop what they cannot do without reporting it.
bool FramingApplied(const termios &wanted, const termios &now);

} // namespace sondrik
