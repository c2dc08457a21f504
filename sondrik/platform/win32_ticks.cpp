/*
 * Millisecond tick count, which wraps after about 49.7 days, and a blocking sleep.
 */
#include "platform/ticks.h"

#include <windows.h>

namespace sondrik {

uint32_t TickCount()
{
    return static_cast<uint32_t>(GetTickCount());
}

void SleepMs(uint32_t ms)
{
    Sleep(ms);
}

} // namespace sondrik
