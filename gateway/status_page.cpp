#include "status_page.h"

#include "payload.h"

#include <cmath>
#include <cstdio>

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;

std::string number(double v)
{
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Seconds from `at` to `now`; -1 for never (the epoch).
double age(Clock::time_point at, Clock::time_point now)
{
    if (at == Clock::time_point{})
        return -1;
    return std::chrono::duration<double>(now - at).count();
}

std::string jsonAge(Clock::time_point at, Clock::time_point now)
{
    const double a = age(at, now);
    return a < 0 ? "null" : number(a);
}

const char *b(bool v)
{
    return v ? "true" : "false";
}

} // namespace

int plcsOnline(const GatewayState &g)
{
    int n = 0;
    for (const auto &p : g.plcs)
        n += p.online;
    return n;
}

int queuedWrites(const GatewayState &g)
{
    int n = 0;
    for (const auto &p : g.plcs)
        n += p.queuedWrites;
    return n;
}

std::string statusJson(const GatewayState &g)
{
    std::string s = "{\"gateway\": {\"version\": " + jsonString(g.version) + ", \"client_id\": " +
                    jsonString(g.clientId) + ", \"base\": " + jsonString(g.base) + ", \"uptime_s\": " +
                    number(age(g.started, g.now)) + ", \"reloads\": " + std::to_string(g.reloads) +
                    ", \"plcs_online\": " + std::to_string(plcsOnline(g)) + ", \"plcs\": " +
                    std::to_string(g.plcs.size()) + "}, \"broker\": {\"address\": " + jsonString(g.broker) +
                    ", \"connected\": " + b(g.mqttConnected) + ", \"published\": " + std::to_string(g.published) +
                    ", \"received\": " + std::to_string(g.received) + ", \"queued_writes\": " +
                    std::to_string(queuedWrites(g)) + "}, \"plcs\": [";
    for (size_t i = 0; i < g.plcs.size(); ++i) {
        const PlcState &p = g.plcs[i];
        s += std::string(i ? ", " : "") + "{\"name\": " + jsonString(p.name) + ", \"device\": " + jsonString(p.device) +
             ", \"online\": " + b(p.online) + ", \"state\": \"" +
             (p.online ? "online" : (p.statusKnown ? "offline" : "starting")) + "\", \"reason\": " +
             jsonString(p.reason) + ", \"cycle_ms\": " + std::to_string(p.cycleMs) + ", \"last_cycle_ms\": " +
             std::to_string(p.lastCycleMs) + ", \"cycles\": " + std::to_string(p.cycles) + ", \"jobs\": " +
             std::to_string(p.link.Jobs) + ", \"jobs_failed\": " + std::to_string(p.link.JobsFailed) +
             ", \"attempts\": " + std::to_string(p.link.Attempts) + ", \"naks\": " + std::to_string(p.link.Naks) +
             ", \"timeouts\": " + std::to_string(p.link.Timeouts) + ", \"link_resets\": " +
             std::to_string(p.link.LinkResets) + ", \"errors\": " + std::to_string(p.errors) +
             ", \"last_error\": " + std::to_string(p.lastError) + ", \"last_error_text\": " +
             jsonString(p.lastErrorText) + ", \"writes\": " + std::to_string(p.writesDone) +
             ", \"writes_failed\": " + std::to_string(p.writesFailed) + ", \"queued_writes\": " +
             std::to_string(p.queuedWrites) + ", \"served\": " + std::to_string(p.servedOk) +
             ", \"served_failed\": " + std::to_string(p.servedFailed) + ", \"last_good_read_s\": " +
             jsonAge(p.goodReadAt, g.now) + ", \"tracing\": " + b(p.tracing) + ", \"items\": [";
        for (size_t k = 0; k < p.items.size(); ++k) {
            const ItemState &it = p.items[k];
            s += std::string(k ? ", " : "") + "{\"name\": " + jsonString(it.name) + ", \"operand\": " +
                 jsonString(it.operand) + ", \"value\": " + (it.value.empty() ? "null" : jsonString(it.value)) +
                 ", \"quality\": \"" + (it.good ? "good" : (it.read ? "bad" : "unread")) + "\", \"error\": " +
                 std::to_string(it.error) + ", \"age_s\": " + jsonAge(it.goodAt, g.now) + "}";
        }
        s += "], \"trace\": [";
        for (size_t k = 0; k < p.trace.size(); ++k) {
            const TraceLine &t = p.trace[k];
            s += std::string(k ? ", " : "") + "{\"ts\": " + jsonString(t.ts) + ", \"dir\": \"" +
                 (t.sent ? "sent" : "received") + "\", \"text\": " + jsonString(t.text) + "}";
        }
        s += "]}";
    }
    return s + "]}";
}

std::string healthJson(const GatewayState &g, long long rssBytes)
{
    return "{\"ts\": " + jsonString(isoTime(std::chrono::system_clock::now())) + ", \"uptime_s\": " +
           std::to_string(static_cast<long long>(age(g.started, g.now))) + ", \"rss_bytes\": " +
           std::to_string(rssBytes) + ", \"plcs_online\": " + std::to_string(plcsOnline(g)) + ", \"plcs\": " +
           std::to_string(g.plcs.size()) + ", \"mqtt_connected\": " + b(g.mqttConnected) + ", \"published\": " +
           std::to_string(g.published) + ", \"received\": " + std::to_string(g.received) + ", \"queued_writes\": " +
           std::to_string(queuedWrites(g)) + "}";
}

std::string statusSummary(const GatewayState &g)
{
    return std::to_string(plcsOnline(g)) + " of " + std::to_string(g.plcs.size()) + " PLCs on line, broker " +
           (g.mqttConnected ? "connected" : "not connected");
}

} // namespace gateway
