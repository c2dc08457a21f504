#pragma once
// Requests that arrive on <base>/<plc>/<item>/set: every one is answered, on its item's
// .../set/result, or on <base>/set/result when there is no such PLC here.
#include <string>

namespace gateway {

class MqttLink;
class PlcSet;

struct RequestRouting {
    std::string base;
    // A gateway that shares its base with others (its own status_topic) leaves a request for
    // a PLC it does not have to them.
    bool answerUnknownPlc = true;
};

// base/<plc>/<item>/<verb> (set, get): the PLC and item, false for any other topic.
bool splitItemTopic(const std::string &topic, const std::string &base, const std::string &verb, std::string &plc,
                    std::string &item);

// A message on one of the gateway's subscriptions: set, get, or <base>/republish.
// stale: queued by the broker while the gateway was not connected; a request then is answered,
// never carried out.
void handleMessage(const RequestRouting &, PlcSet &, MqttLink &, const std::string &topic, const std::string &payload,
                   bool retained, bool stale);

// base/<plc>/served/DB<n>/set: the PLC and n (1..255), false for any other topic.
bool splitServedSetTopic(const std::string &topic, const std::string &base, std::string &plc, int &db);

// A request to write a served block's words, answered on its topic's /result (or on
// <base>/set/result when there is no such PLC here); any other topic is left alone. A stale
// one (queued while the gateway was not connected) is answered, never carried out.
void handleServedSetRequest(const RequestRouting &, PlcSet &, MqttLink &, const std::string &topic,
                            const std::string &payload, bool retained, bool stale);

void handleSetRequest(const RequestRouting &, PlcSet &, MqttLink &, const std::string &topic,
                      const std::string &payload, bool retained, bool stale);

} // namespace gateway
