#include "platform/thread_priority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sondrik {

bool RaiseCurrentThreadPriority()
{
    // On Linux the nice value is per thread; one step up is one nice level less.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (current == -1 && errno != 0)
        return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current - 1) == 0;
}

} // namespace sondrik
