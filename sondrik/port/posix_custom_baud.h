#pragma once
#include <cstdint>

namespace sondrik {

// Sets a baud rate that the classic termios table has no constant for (Linux termios2).
bool SetCustomBaud(int fd, uint32_t baud);

} // namespace sondrik
