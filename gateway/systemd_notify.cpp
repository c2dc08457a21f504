#include "systemd_notify.h"

#include "log.h"

#include <systemd/sd-daemon.h>

#include <cstring>

namespace gateway {

SystemdNotifier::SystemdNotifier()
{
    uint64_t usec = 0;
    // >0: WATCHDOG_USEC is set (and WATCHDOG_PID, when set, names this process).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        interval_ = std::chrono::microseconds(usec);
}

void SystemdNotifier::send(const std::string &text)
{
    const int rc = sd_notify(0, text.c_str());
    if (rc < 0)
        logLine(Level::Debug, std::string("systemd: notify failed: ") + std::strerror(-rc));
}

void SystemdNotifier::ready(const std::string &status)
{
    status_ = status;
    send("READY=1\nSTATUS=" + status);
}

void SystemdNotifier::status(const std::string &status)
{
    if (status == status_)
        return;
    status_ = status;
    send("STATUS=" + status);
}

void SystemdNotifier::watchdog()
{
    if (interval_.count() > 0)
        send("WATCHDOG=1");
}

void SystemdNotifier::stopping()
{
    send("STOPPING=1\nSTATUS=stopping");
}

} // namespace gateway
