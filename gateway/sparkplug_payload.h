#pragma once
// Sparkplug B payloads (the protobuf schema in sparkplug_b.proto, encoded by protobuf-c):
// the few parts the edge node uses, as plain records. Pure functions, no MQTT.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::spb {

// The schema's data types that the gateway uses.
enum DataType : uint32_t {
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};

// The property that carries an item's quality (192 good, 0 bad), as hosts commonly read it.
inline constexpr const char *kQuality = "Quality";
inline constexpr int kGood = 192;
inline constexpr int kBad = 0;

struct Metric {
    std::string name;
    uint32_t type = 0;
    bool isNull = false;
    int64_t integer = 0; // the integer types and Boolean (0/1)
    double real = 0;     // Float, Double
    std::string text;    // String
    std::optional<int> quality;
    uint64_t timestamp = 0; // ms since 1970; 0: none
    bool hasValue = true;   // decoded: the metric carried a value of a type this code knows
};

struct Payload {
    uint64_t timestamp = 0;
    std::optional<uint64_t> seq;
    std::vector<Metric> metrics;
};

std::string encode(const Payload &);
// nullopt: not a payload of the schema.
std::optional<Payload> decode(std::string_view bytes);

// A primary host application's state (spBv1.0/STATE/<host>): {"online": bool, "timestamp": ms}.
struct HostState {
    bool online = false;
    uint64_t timestamp = 0;
};
std::optional<HostState> parseHostState(std::string_view json);

uint64_t nowMs();

} // namespace gateway::spb
