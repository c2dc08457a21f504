#include "requests.h"

#include "log.h"
#include "mqtt_link.h"
#include "observer.h"
#include "payload.h"
#include "plc_set.h"
#include "plc_worker.h"

namespace gateway {

bool splitItemTopic(const std::string &topic, const std::string &base, const std::string &verb, std::string &plc,
                    std::string &item)
{
    if (topic.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    const std::string rest = topic.substr(base.size() + 1);
    const size_t a = rest.find('/');
    if (a == std::string::npos)
        return false;
    const size_t b = rest.find('/', a + 1);
    if (b == std::string::npos || rest.substr(b + 1) != verb)
        return false;
    plc = rest.substr(0, a);
    item = rest.substr(a + 1, b - a - 1);
    return true;
}

bool splitServedSetTopic(const std::string &topic, const std::string &base, std::string &plc, int &db)
{
    if (topic.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    const std::string rest = topic.substr(base.size() + 1);
    const size_t a = rest.find('/');
    if (a == std::string::npos || a == 0 || rest.compare(a, 10, "/served/DB") != 0)
        return false;
    const size_t b = rest.find('/', a + 10);
    if (b == std::string::npos || rest.substr(b) != "/set")
        return false;
    const std::string number = rest.substr(a + 10, b - a - 10);
    if (number.empty() || number.size() > 3 || number[0] == '0' ||
        number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) > 255)
        return false;
    plc = rest.substr(0, a);
    db = std::stoi(number);
    return true;
}

void handleServedSetRequest(const RequestRouting &routing, PlcSet &plcs, MqttLink &mqtt, const std::string &topic,
                            const std::string &payload, bool retained, bool stale)
{
    std::string plc;
    int db = 0;
    if (!splitServedSetTopic(topic, routing.base, plc, db))
        return;
    if (retained) {
        refusals().note("mqtt: " + topic + ": retained request ignored");
        return;
    }
    const ServedSetRequest request = parseServedSetPayload(payload);
    if (stale) { // queued by the broker while the gateway was away: answered, never carried out
        const std::string text = "not written: sent while the gateway was not connected";
        refusals().note("mqtt: " + topic + ": " + text);
        mqtt.publish(topic + "/result", setResultJson(request.id, false, -1, text), 1);
        return;
    }
    const auto worker = plcs.find(plc);
    if (!worker) {
        if (!routing.answerUnknownPlc)
            return;
        const std::string text = "not written: no PLC '" + plc + "' in this gateway";
        refusals().note("mqtt: " + topic + ": " + text);
        std::string json = setResultJson(request.id, false, -1, text);
        json.insert(json.size() - 1, ", \"topic\": " + jsonString(topic));
        mqtt.publish(routing.base + "/set/result", json, 1);
        return;
    }
    worker->writeServed(db, request, topic);
}

void handleSetRequest(const RequestRouting &routing, PlcSet &plcs, MqttLink &mqtt, const std::string &topic,
                      const std::string &payload, bool retained, bool stale)
{
    std::string plc, item;
    if (!splitItemTopic(topic, routing.base, "set", plc, item))
        return;
    if (retained) {
        // Old news, whoever left it there: not a request of now, and not answered.
        refusals().note("mqtt: " + topic + ": retained request ignored");
        return;
    }
    const ItemConfig anyItem{};
    const auto worker = plcs.find(plc);
    if (!worker) {
        if (!routing.answerUnknownPlc)
            return;
        const SetRequest r = parseSetPayload(payload, anyItem);
        const std::string text = "not written: no PLC '" + plc + "' in this gateway";
        refusals().note("mqtt: " + topic + ": " + text);
        std::string json = setResultJson(r.id, false, -1, text);
        json.insert(json.size() - 1, ", \"topic\": " + jsonString(topic));
        mqtt.publish(routing.base + "/set/result", json, 1);
        return;
    }
    const int index = worker->itemIndex(item);
    const ItemConfig *config = index >= 0 ? &worker->config().items[static_cast<size_t>(index)] : nullptr;
    const SetRequest request = parseSetPayload(payload, config ? *config : anyItem);
    std::string refusal;
    if (!config)
        refusal = "not written: no item '" + item + "' on PLC '" + plc + "'";
    else if (!config->writable)
        refusal = "not written: item '" + item + "' is read-only";
    else if (!request.ok)
        refusal = request.error;
    if (refusal.empty()) {
        worker->requestWrite(index, request, stale);
        return;
    }
    refusals().note("mqtt: " + topic + ": " + refusal);
    mqtt.publish(topic + "/result", setResultJson(request.id, false, -1, refusal), 1);
}

void handleMessage(const RequestRouting &routing, PlcSet &plcs, MqttLink &mqtt, const std::string &topic,
                   const std::string &payload, bool retained, bool stale)
{
    std::string plc, item;
    if (handleTraceRequest(routing.base, plcs, topic, payload, retained, stale))
        return;
    if (topic == routing.base + "/republish") {
        if (!retained && !stale) {
            logLine(Level::Info, "mqtt: republish asked for: every retained state again");
            mqtt.republish();
        }
        return;
    }
    if (splitItemTopic(topic, routing.base, "get", plc, item)) {
        const auto worker = retained || stale ? nullptr : plcs.find(plc);
        const int index = worker ? worker->itemIndex(item) : -1;
        if (index >= 0)
            worker->requestRead(index);
        else if (!retained && (worker || routing.answerUnknownPlc))
            refusals().note("mqtt: " + topic + ": no such item");
        return;
    }
    handleSetRequest(routing, plcs, mqtt, topic, payload, retained, stale);
}

} // namespace gateway
