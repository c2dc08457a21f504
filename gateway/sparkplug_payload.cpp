#include "sparkplug_payload.h"

#include "sparkplug_b.pb-c.h"

#include <charconv>
#include <chrono>
#include <memory>

namespace gateway::spb {

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using PbPropertySet = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using PbPropertyValue = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

bool isIntType(uint32_t t)
{
    return t >= Int8 && t <= UInt64;
}

} // namespace

uint64_t nowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string encode(const Payload &p)
{
    const size_t n = p.metrics.size();
    std::vector<PbMetric> metrics(n);
    std::vector<PbMetric *> metricPtrs(n);
    std::vector<PbPropertySet> sets(n);
    std::vector<PbPropertyValue> values(n);
    std::vector<PbPropertyValue *> valuePtrs(n);
    char qualityKey[] = "Quality";
    char *keys[] = {qualityKey};
    for (size_t i = 0; i < n; ++i) {
        const Metric &m = p.metrics[i];
        PbMetric &pm = metrics[i];
        pm = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT;
        pm.name = const_cast<char *>(m.name.c_str());
        pm.has_datatype = true;
        pm.datatype = m.type;
        if (m.timestamp) {
            pm.has_timestamp = true;
            pm.timestamp = m.timestamp;
        }
        if (m.isNull) {
            pm.has_is_null = true;
            pm.is_null = true;
        } else if (m.type == Int64 || m.type == UInt64) {
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            pm.long_value = static_cast<uint64_t>(m.integer);
        } else if (isIntType(m.type)) {
            // The signed types travel as their two's complement in 32 bits.
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
            pm.int_value = static_cast<uint32_t>(m.integer);
        } else if (m.type == Float) {
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
            pm.float_value = static_cast<float>(m.real);
        } else if (m.type == Double) {
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
            pm.double_value = m.real;
        } else if (m.type == Boolean) {
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            pm.boolean_value = m.integer != 0;
        } else if (m.type == String) {
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            pm.string_value = const_cast<char *>(m.text.c_str());
        }
        if (m.quality) {
            values[i] = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__INIT;
            values[i].has_type = true;
            values[i].type = Int32;
            values[i].value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            values[i].int_value = static_cast<uint32_t>(*m.quality);
            valuePtrs[i] = &values[i];
            sets[i] = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_SET__INIT;
            sets[i].n_keys = 1;
            sets[i].keys = keys;
            sets[i].n_values = 1;
            sets[i].values = &valuePtrs[i];
            pm.properties = &sets[i];
        }
        metricPtrs[i] = &pm;
    }
    PbPayload pb = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
    pb.has_timestamp = true;
    pb.timestamp = p.timestamp;
    if (p.seq) {
        pb.has_seq = true;
        pb.seq = *p.seq;
    }
    pb.n_metrics = n;
    pb.metrics = metricPtrs.data();
    std::string out(org__eclipse__tahu__protobuf__payload__get_packed_size(&pb), '\0');
    org__eclipse__tahu__protobuf__payload__pack(&pb, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

std::optional<Payload> decode(std::string_view bytes)
{
    const auto deleter = [](PbPayload *p) { org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr); };
    std::unique_ptr<PbPayload, decltype(deleter)> pb(
        org__eclipse__tahu__protobuf__payload__unpack(nullptr, bytes.size(),
                                                      reinterpret_cast<const uint8_t *>(bytes.data())),
        deleter);
    if (!pb)
        return std::nullopt;
    Payload p;
    p.timestamp = pb->has_timestamp ? pb->timestamp : 0;
    if (pb->has_seq)
        p.seq = pb->seq;
    for (size_t i = 0; i < pb->n_metrics; ++i) {
        const PbMetric *pm = pb->metrics[i];
        Metric m;
        m.name = pm->name ? pm->name : "";
        m.type = pm->has_datatype ? pm->datatype : 0;
        m.timestamp = pm->has_timestamp ? pm->timestamp : 0;
        m.isNull = pm->has_is_null && pm->is_null;
        switch (pm->value_case) {
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE:
            // The signed types come as their two's complement in 32 bits.
            if (m.type == Int8)
                m.integer = static_cast<int8_t>(pm->int_value);
            else if (m.type == Int16)
                m.integer = static_cast<int16_t>(pm->int_value);
            else if (m.type == Int32)
                m.integer = static_cast<int32_t>(pm->int_value);
            else
                m.integer = pm->int_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            m.integer = static_cast<int64_t>(pm->long_value);
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
            m.real = pm->float_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
            m.real = pm->double_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
            m.integer = pm->boolean_value ? 1 : 0;
            if (!m.type)
                m.type = Boolean;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            m.text = pm->string_value ? pm->string_value : "";
            if (!m.type)
                m.type = String;
            break;
        default:
            m.hasValue = false;
            break;
        }
        if (pm->properties)
            for (size_t k = 0; k < pm->properties->n_keys && k < pm->properties->n_values; ++k)
                if (pm->properties->keys[k] && std::string_view(pm->properties->keys[k]) == kQuality &&
                    pm->properties->values[k]->value_case ==
                        ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE)
                    m.quality = static_cast<int32_t>(pm->properties->values[k]->int_value);
        p.metrics.push_back(std::move(m));
    }
    return p;
}

std::optional<HostState> parseHostState(std::string_view json)
{
    // A flat object of two members; anything else in it is passed over.
    const auto member = [&](std::string_view key) -> std::optional<std::string_view> {
        const std::string quoted = "\"" + std::string(key) + "\"";
        const size_t at = json.find(quoted);
        if (at == std::string_view::npos)
            return std::nullopt;
        size_t i = at + quoted.size();
        while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
            ++i;
        if (i >= json.size() || json[i] != ':')
            return std::nullopt;
        ++i;
        while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
            ++i;
        size_t end = i;
        while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ' ' && json[end] != '\n' &&
               json[end] != '\r' && json[end] != '\t')
            ++end;
        return json.substr(i, end - i);
    };
    const auto online = member("online");
    const auto timestamp = member("timestamp");
    if (!online || !timestamp || (*online != "true" && *online != "false"))
        return std::nullopt;
    HostState s;
    s.online = *online == "true";
    const auto [end, ec] = std::from_chars(timestamp->data(), timestamp->data() + timestamp->size(), s.timestamp);
    if (ec != std::errc() || end != timestamp->data() + timestamp->size())
        return std::nullopt;
    return s;
}

} // namespace gateway::spb
