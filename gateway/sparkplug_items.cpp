#include "sparkplug_items.h"

#include "item_value.h"
#include "payload.h"

#include <sondrik.h>

#include <cmath>

namespace gateway {

uint32_t metricType(const ItemConfig &item)
{
    switch (itemKind(item)) {
    case ValueKind::Bool:
        return spb::Boolean;
    case ValueKind::Text:
        return spb::String;
    case ValueKind::Real:
        return spb::Float;
    case ValueKind::Integer:
        break;
    }
    switch (item.s5Format) {
    case RK512_FORMAT_NONE:
        return item.format == ValueFormat::S5 ? spb::String : spb::UInt16;
    case RK512_FORMAT_KF:
        return spb::Int16;
    case RK512_FORMAT_DD:
        return spb::Int32;
    case RK512_FORMAT_DW32:
        return spb::UInt32;
    default:
        return spb::UInt16; // KH, KZ: one word, never negative
    }
}

void setMetricValue(const ItemConfig &item, const std::vector<int> &words, spb::Metric &m)
{
    m.type = metricType(item);
    if (words.empty()) {
        m.isNull = true;
        return;
    }
    if (item.s5Format == RK512_FORMAT_NONE && !item.scale) {
        if (m.type == spb::String)
            m.text = valueText(item, words); // "KT 123.2", as the JSON topics show it
        else
            m.integer = words[0] & 0xFFFF;
        return;
    }
    const ItemValue v = decodeItem(item, words);
    switch (m.type) {
    case spb::String:
        m.text = v.text;
        break;
    case spb::Float:
        m.real = v.number;
        m.isNull = !std::isfinite(v.number);
        break;
    default: // the integer types and Boolean
        m.isNull = !std::isfinite(v.number);
        m.integer = m.isNull ? 0 : static_cast<int64_t>(v.number);
        break;
    }
}

std::optional<std::string> writeRequest(const ItemConfig &item, const spb::Metric &m, std::string &why)
{
    std::string value;
    if (m.isNull || !m.hasValue) {
        why = "the metric has no value";
        return std::nullopt;
    }
    switch (m.type) {
    case spb::Boolean:
        // A bit takes true/false; a word the number.
        value = itemKind(item) == ValueKind::Bool ? (m.integer ? "true" : "false") : (m.integer ? "1" : "0");
        break;
    case spb::String:
        value = jsonString(m.text);
        break;
    case spb::Float:
    case spb::Double:
        if (!std::isfinite(m.real)) {
            why = "the metric's value is not a number";
            return std::nullopt;
        }
        value = numberText(m.real);
        break;
    default:
        if (m.type < spb::Int8 || m.type > spb::UInt64) {
            why = "a metric of type " + std::to_string(m.type) + " is no value an item takes";
            return std::nullopt;
        }
        value = std::to_string(m.integer);
        break;
    }
    return "{\"value\": " + value + "}";
}

} // namespace gateway
