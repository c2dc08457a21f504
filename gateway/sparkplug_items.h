#pragma once
// The gateway's items as Sparkplug B metrics: each metric's type from the item's S5 data
// format, its value from the words as read, and a DCMD's metric as the write request that
// `/set` takes.
#include "config.h"
#include "sparkplug_payload.h"

#include <optional>
#include <string>
#include <vector>

namespace gateway {

// KF Int16; dec, hex, KH, KZ UInt16; DD Int32; DW32 UInt32; KG, KT and scaled items Float;
// a bit Boolean; KC, KY, KM and the older s5 format (KT 123.2 as text) String.
uint32_t metricType(const ItemConfig &);
// The metric's value (and type) from the item's words; is_null when they give no value.
void setMetricValue(const ItemConfig &, const std::vector<int> &words, spb::Metric &);
// The write request ({"value": ...}) for a command's metric, or nullopt with the reason.
std::optional<std::string> writeRequest(const ItemConfig &, const spb::Metric &, std::string &why);

} // namespace gateway
