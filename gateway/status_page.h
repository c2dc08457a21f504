#pragma once
// The gateway as the status page, /api/status, /metrics and <base>/health see it, and their
// texts: pure functions of a GatewayState (no channel, no network).
#include "plc_state.h"

#include <chrono>
#include <string>
#include <vector>

namespace gateway {

struct GatewayState {
    std::string version;
    std::string configPath;
    std::string clientId;
    std::string broker; // host:port
    std::string base;
    bool mqttConnected = false;
    unsigned long long published = 0;
    unsigned long long received = 0;
    long long reloads = 0;
    std::chrono::steady_clock::time_point started{};
    std::chrono::steady_clock::time_point now{};
    std::vector<PlcState> plcs;
};

// {"gateway": {...}, "broker": {...}, "plcs": [{..., "items": [...], "trace": [...]}]}
std::string statusJson(const GatewayState &);
// The Prometheus text format (version 0.0.4).
std::string metricsText(const GatewayState &);
// <base>/health: {"ts", "uptime_s", "rss_bytes", "plcs_online", "plcs", "published", "received", "queued_writes"}
std::string healthJson(const GatewayState &, long long rssBytes);
// "3 of 4 PLCs on line, broker connected" (systemd's STATUS=).
std::string statusSummary(const GatewayState &);
// The page: one HTML document with its style and script, no outside assets.
const std::string &statusPageHtml();

int plcsOnline(const GatewayState &);
int queuedWrites(const GatewayState &);

} // namespace gateway
