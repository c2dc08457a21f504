#pragma once
// The gateway seen from outside: gathers the PLCs' and the broker's state for the status
// page and the metrics, and from the main loop (tick) tells systemd how it goes (STATUS=,
// WATCHDOG=1 while every PLC worker comes round) and publishes <base>/health (retained) every minute.
#include "config.h"
#include "status_page.h"
#include "systemd_notify.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace gateway {

class MqttLink;
class PlcSet;

class Observer {
public:
    static constexpr std::chrono::seconds kHealthPeriod{60};

    Observer(const Config &, std::string configPath, std::string version, PlcSet &, MqttLink &, SystemdNotifier &);
    // Where the broker connection's state comes from when it is not the JSON link's (a
    // gateway that speaks Sparkplug B only); before the first collect().
    void setBrokerConnected(std::function<bool()> f) { brokerConnected_ = std::move(f); }

    GatewayState collect() const; // from any thread
    void noteReload() { ++reloads_; }
    // How long the main loop may wait before the next tick.
    std::chrono::milliseconds tickInterval() const;
    void tick();

private:
    std::string base_, healthTopic_, clientId_, broker_, configPath_, version_;
    PlcSet &plcs_;
    MqttLink &mqtt_;
    std::function<bool()> brokerConnected_;
    SystemdNotifier &systemd_;
    std::chrono::steady_clock::time_point started_;
    std::atomic<long long> reloads_{0};
    // Main loop only.
    std::chrono::steady_clock::time_point nextHealth_{};
    std::chrono::steady_clock::time_point lastPing_{};
    std::string hung_; // the worker that stopped the pings, "" none
};

// <base>/<plc>/trace/set with a number of seconds (0..3600; 0 ends it): that PLC's line trace
// on <base>/<plc>/trace for so long. false: not such a topic (the caller goes on with it).
bool handleTraceRequest(const std::string &base, PlcSet &, const std::string &topic, const std::string &payload,
                        bool retained, bool stale);

// The process's resident set in bytes, 0 when unknown.
long long residentBytes();

} // namespace gateway
