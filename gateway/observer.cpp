#include "observer.h"

#include "log.h"
#include "mqtt_link.h"
#include "plc_set.h"
#include "plc_worker.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace gateway {

using Clock = std::chrono::steady_clock;

long long residentBytes()
{
    std::ifstream in("/proc/self/statm");
    long long size = 0, resident = 0;
    if (!(in >> size >> resident))
        return 0;
    return resident * sysconf(_SC_PAGESIZE);
}

Observer::Observer(const Config &config, std::string configPath, std::string version, PlcSet &plcs, MqttLink &mqtt,
                   SystemdNotifier &systemd)
    : base_(config.mqtt.base),
      // A gateway that shares its base with others (a status topic of its own) puts it beside that.
      healthTopic_(config.mqtt.statusTopic == config.mqtt.base + "/status" ? config.mqtt.base + "/health"
                                                                            : config.mqtt.statusTopic + "/health"),
      clientId_(config.mqtt.clientId),
      broker_(config.mqtt.host + ":" + std::to_string(config.mqtt.port)), configPath_(std::move(configPath)),
      version_(std::move(version)), plcs_(plcs), mqtt_(mqtt), systemd_(systemd), started_(Clock::now())
{
}

GatewayState Observer::collect() const
{
    GatewayState g;
    g.version = version_;
    g.configPath = configPath_;
    g.clientId = clientId_;
    g.broker = broker_;
    g.base = base_;
    g.mqttConnected = brokerConnected_ ? brokerConnected_() : mqtt_.connected();
    g.published = mqtt_.published();
    g.received = mqtt_.received();
    g.reloads = reloads_.load();
    g.started = started_;
    for (const auto &w : plcs_.all())
        g.plcs.push_back(w->state());
    g.now = Clock::now();
    return g;
}

std::chrono::milliseconds Observer::tickInterval() const
{
    auto interval = std::chrono::milliseconds(1000);
    const auto watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(systemd_.watchdogInterval());
    if (watchdog.count() > 0)
        interval = std::min(interval, std::max(watchdog / 4, std::chrono::milliseconds(10)));
    return interval;
}

void Observer::tick()
{
    const auto now = Clock::now();
    const GatewayState g = collect();
    systemd_.status(statusSummary(g));
    if (systemd_.watchdogInterval().count() > 0) {
        // Pinged from this loop, and only while every PLC's worker comes round: a worker
        // caught in a call that never returns lets systemd's watchdog restart the gateway.
        std::string hung;
        for (const auto &w : plcs_.all())
            if (!w->alive(now)) {
                hung = w->config().name;
                break;
            }
        if (hung != hung_) {
            if (!hung.empty())
                logLine(Level::Error, "plc " + hung + ": its worker does not come round: no more watchdog pings");
            else
                logLine(Level::Info, "every PLC worker comes round again: watchdog pings again");
            hung_ = hung;
        }
        if (hung.empty() && now - lastPing_ >= systemd_.watchdogInterval() / 2) {
            systemd_.watchdog();
            lastPing_ = now;
        }
    }
    if (now >= nextHealth_) {
        mqtt_.publishRetained(healthTopic_, healthJson(g, residentBytes()));
        nextHealth_ = now + kHealthPeriod;
    }
}

bool handleTraceRequest(const std::string &base, PlcSet &plcs, const std::string &topic, const std::string &payload,
                        bool retained, bool stale)
{
    const std::string suffix = "/trace/set";
    if (topic.size() <= base.size() + 1 + suffix.size() || topic.compare(0, base.size() + 1, base + "/") != 0 ||
        topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string plc = topic.substr(base.size() + 1, topic.size() - suffix.size() - base.size() - 1);
    if (plc.find('/') != std::string::npos)
        return false;
    if (retained || stale) { // old news: a trace is asked for now, by someone watching
        refusals().note("mqtt: " + topic + ": retained or queued trace request ignored");
        return true;
    }
    const auto worker = plcs.find(plc);
    int seconds = -1;
    std::string text = payload;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!worker) {
        refusals().note("mqtt: " + topic + ": no PLC '" + plc + "' here");
    } else if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 3600) {
        refusals().note("mqtt: " + topic + ": the trace's duration must be 0..3600 seconds");
    } else {
        logLine(Level::Info, "plc " + plc + (seconds ? ": line trace for " + std::to_string(seconds) + " s" : ": line trace ended"));
        worker->traceFor(std::chrono::seconds(seconds));
    }
    return true;
}

} // namespace gateway
