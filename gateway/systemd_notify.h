#pragma once
// systemd's notification protocol (sd_notify): READY=1, STATUS=, WATCHDOG=1, STOPPING=1. A
// program started without NOTIFY_SOCKET sends nothing; without WATCHDOG_USEC (WatchdogSec=
// in the unit) there are no pings.
#include <chrono>
#include <string>

namespace gateway {

class SystemdNotifier {
public:
    SystemdNotifier();
    // The watchdog's interval as systemd asked for it; zero: no watchdog.
    std::chrono::microseconds watchdogInterval() const { return interval_; }
    void ready(const std::string &status);
    void status(const std::string &status); // sent when it changed
    void watchdog();
    void stopping();

private:
    void send(const std::string &text);
    std::chrono::microseconds interval_{0};
    std::string status_;
};

} // namespace gateway
