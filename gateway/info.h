#pragma once
// <base>/info (retained): what this gateway serves, for a consumer to find its topics.
#include "config.h"

#include <string>

namespace gateway {

// <base>/info, or <status_topic>/info for a gateway with a status topic of its own.
std::string infoTopic(const MqttConfig &);

// {"gateway": id, "version": "...", "status": topic, "plcs": [{"name", "device", "status",
//  "items": [{"name", "operand", "format", "writable", "topic"}]}]}
std::string infoJson(const Config &, const std::string &version);

} // namespace gateway
