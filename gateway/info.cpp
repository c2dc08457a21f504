#include "info.h"

#include "payload.h"

namespace gateway {

std::string infoTopic(const MqttConfig &m)
{
    return m.statusTopic == m.base + "/status" ? m.base + "/info" : m.statusTopic + "/info";
}

std::string infoJson(const Config &config, const std::string &version)
{
    static const char *const formats[] = {"dec", "hex", "s5"};
    const std::string &base = config.mqtt.base;
    std::string s = "{\"gateway\": " + jsonString(config.mqtt.clientId) + ", \"version\": " + jsonString(version) +
                    ", \"status\": " + jsonString(config.mqtt.statusTopic) + ", \"plcs\": [";
    for (size_t p = 0; p < config.plcs.size(); ++p) {
        const PlcConfig &plc = config.plcs[p];
        const std::string prefix = base + "/" + plc.name + "/";
        s += std::string(p ? ", " : "") + "{\"name\": " + jsonString(plc.name) + ", \"device\": " +
             jsonString(plc.device) + ", \"status\": " + jsonString(prefix + "status") + ", \"items\": [";
        for (size_t i = 0; i < plc.items.size(); ++i) {
            const ItemConfig &item = plc.items[i];
            s += std::string(i ? ", " : "") + "{\"name\": " + jsonString(item.name) + ", \"operand\": " +
                 jsonString(item.operand) + ", \"format\": \"" + formats[static_cast<int>(item.format)] +
                 "\", \"writable\": " + (item.writable ? "true" : "false") + ", \"topic\": " +
                 jsonString(prefix + item.name) + "}";
        }
        s += "]}";
    }
    return s + "]}";
}

} // namespace gateway
