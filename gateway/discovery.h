#pragma once
// Home Assistant MQTT discovery (mqtt.homeassistant: true): a retained config for each item
// under homeassistant/sensor/..., available only while both the gateway and the item's PLC are
// online. Sent at start, after a reload (the configs of items gone are cleared) and again
// whenever Home Assistant says on homeassistant/status that it is online.
#include "config.h"

#include <map>
#include <mutex>
#include <string>

namespace gateway {

class MqttLink;

inline constexpr const char *kHomeAssistantStatus = "homeassistant/status";

// Topic and payload of every item's discovery config.
std::map<std::string, std::string> discoveryConfigs(const MqttConfig &, const std::vector<PlcConfig> &,
                                                    const std::string &version);

class Discovery {
public:
    explicit Discovery(MqttLink &mqtt) : mqtt_(mqtt) {}
    // Sends the configs of these PLCs' items (retained, sent again on every connect) and
    // clears those of items no longer there.
    void publish(const MqttConfig &, const std::vector<PlcConfig> &, const std::string &version);
    // Home Assistant came (back) online: every config again.
    void resend();

private:
    MqttLink &mqtt_;
    std::mutex mutex_;
    std::map<std::string, std::string> configs_;
};

} // namespace gateway
