/*
 * Lifts the calling thread one step above normal priority; false on failure.
 */
#include "platform/thread_priority.h"

#include <windows.h>

namespace sondrik {

bool RaiseCurrentThreadPriority()
{
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

} // namespace sondrik
