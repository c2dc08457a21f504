#include "info.h"

#include "item_value.h"
#include "payload.h"

#include <sondrik.h>

namespace gateway {

std::string infoTopic(const MqttConfig &m)
{
    return m.statusTopic == m.base + "/status" ? m.base + "/info" : m.statusTopic + "/info";
}

std::string infoJson(const Config &config, const std::string &version)
{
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
                 jsonString(item.operand) + ", \"format\": " + jsonString(formatName(item)) +
                 (item.s5Format == RK512_FORMAT_KC ? ", \"length\": " + std::to_string(item.s5Length) : "") +
                 (item.s5Format == RK512_FORMAT_BIT ? ", \"bit\": " + std::to_string(item.s5Length) : "") +
                 (item.symbol.empty() ? "" : ", \"symbol\": " + jsonString(item.symbol)) +
                 (item.unit.empty() ? "" : ", \"unit\": " + jsonString(item.unit)) +
                 ", \"writable\": " + (item.writable ? "true" : "false") + ", \"topic\": " +
                 jsonString(prefix + item.name) + "}";
        }
        s += "]}";
    }
    return s + "]}";
}

} // namespace gateway
