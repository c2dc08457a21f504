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

// base/<plc>/<item>/set: the PLC and item, false for any other topic.
bool splitSetTopic(const std::string &topic, const std::string &base, std::string &plc, std::string &item);

// base/<plc>/served/DB<n>/set: the PLC and n (1..255), false for any other topic.
bool splitServedSetTopic(const std::string &topic, const std::string &base, std::string &plc, int &db);

// A request to write a served block's words, answered on its topic's /result (or on
// <base>/set/result when there is no such PLC here); any other topic is left alone.
void handleServedSetRequest(const RequestRouting &, PlcSet &, MqttLink &, const std::string &topic,
                            const std::string &payload, bool retained);

void handleSetRequest(const RequestRouting &, PlcSet &, MqttLink &, const std::string &topic,
                      const std::string &payload, bool retained);

} // namespace gateway
