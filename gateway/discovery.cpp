#include "discovery.h"

#include "mqtt_link.h"
#include "item_value.h"
#include "payload.h"

namespace gateway {

namespace {

// Discovery ids and topic levels take letters, digits, _ and - only.
std::string idPart(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            c = '_';
    return out;
}

} // namespace

std::map<std::string, std::string> discoveryConfigs(const MqttConfig &mqtt, const std::vector<PlcConfig> &plcs,
                                                    const std::string &version)
{
    std::map<std::string, std::string> out;
    const std::string node = idPart(mqtt.base);
    for (const PlcConfig &plc : plcs) {
        const std::string prefix = mqtt.base + "/" + plc.name + "/";
        const std::string device = "{\"identifiers\": [" + jsonString("s5gw_" + node + "_" + idPart(plc.name)) +
                                   "], \"name\": " + jsonString(plc.name) +
                                   ", \"manufacturer\": \"Sondrik\", \"model\": \"S5 PLC (RK 512)\", \"sw_version\": " +
                                   jsonString(version) + "}";
        for (const ItemConfig &item : plc.items) {
            const std::string id = "s5gw_" + node + "_" + idPart(plc.name) + "_" + idPart(item.name);
            const std::string state = prefix + item.name;
            const ValueKind kind = itemKind(item);
            // A bit is a binary sensor, ON or OFF.
            const std::string component = kind == ValueKind::Bool ? "binary_sensor" : "sensor";
            const char *const valueTemplate =
                kind == ValueKind::Bool ? "{{ 'ON' if value_json.value else 'OFF' }}" : "{{ value_json.value }}";
            std::string json = "{\"name\": " + jsonString(item.name) + ", \"unique_id\": " + jsonString(id) +
                               ", \"state_topic\": " + jsonString(state) +
                               ", \"value_template\": \"" + valueTemplate + "\", \"json_attributes_topic\": " +
                               jsonString(state) + ", \"availability\": [{\"topic\": " +
                               jsonString(mqtt.statusTopic) + "}, {\"topic\": " + jsonString(prefix + "status") +
                               "}], \"availability_mode\": \"all\", \"payload_available\": \"online\", "
                               "\"payload_not_available\": \"offline\"";
            const bool number = kind == ValueKind::Real || (kind == ValueKind::Integer && item.format == ValueFormat::Dec);
            if (number)
                json += ", \"state_class\": \"measurement\"";
            if (!item.unit.empty())
                json += ", \"unit_of_measurement\": " + jsonString(item.unit);
            json += ", \"device\": " + device + "}";
            out["homeassistant/" + component + "/" + node + "/" + idPart(plc.name) + "_" + idPart(item.name) + "/config"] =
                std::move(json);
        }
    }
    return out;
}

void Discovery::publish(const MqttConfig &mqtt, const std::vector<PlcConfig> &plcs, const std::string &version)
{
    const std::lock_guard lock(mutex_);
    auto configs = discoveryConfigs(mqtt, plcs, version);
    for (const auto &[topic, payload] : configs)
        mqtt_.publishRetained(topic, payload);
    for (const auto &[topic, payload] : configs_)
        if (!configs.count(topic))
            mqtt_.clearRetained(topic);
    configs_ = std::move(configs);
}

void Discovery::resend()
{
    const std::lock_guard lock(mutex_);
    for (const auto &[topic, payload] : configs_)
        mqtt_.publishRetained(topic, payload);
}

} // namespace gateway
