#include "s5sim/error_numbers.h"

#include "s5sim/simulator.h"

namespace s5sim {

using namespace detail;

const char *ErrorNumberText(uint8_t errorNumber)
{
    switch (errorNumber) {
    case 0x00: return "no error";
    case kErrBlockMissing: return "data block missing or not served";
    case kErrOutOfRange: return "start or length out of range";
    case kErrUnknownArea: return "unknown area";
    case kErrUnknownCommand: return "unknown command";
    case kErrCoordFlag: return "coordination flag set";
    case kErrWrongLength: return "wrong length";
    case kErrSequence: return "sequence error";
    default: return "unknown error number";
    }
}

} // namespace s5sim
