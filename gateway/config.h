#pragma once
// The gateway's configuration: the YAML file as plain records, and its parser.
//
// parseConfig is a pure function of the text (no file or network access): it never throws,
// and every problem it finds comes back with the line it sits on (1-based; 0 when the text
// as a whole is wrong).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gateway {

enum class ValueFormat { Dec, Hex, S5 };

// What the gateway publishes: its own JSON topics, Sparkplug B, or both side by side.
enum class PayloadKind { Json, Sparkplug, Both };

struct TlsConfig {
    std::string caFile; // empty: the system's trust store
    std::string certFile;
    std::string keyFile;
    bool operator==(const TlsConfig &) const = default;
};

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;
    std::string username;
    std::string password;     // given inline (never logged)
    std::string passwordFile; // or read from this file at start
    std::string base;
    std::string statusTopic; // the gateway's own status (and will); <base>/status when not given
    int keepalive = 30;
    bool homeAssistant = false; // Home Assistant MQTT discovery configs for the items
    PayloadKind payload = PayloadKind::Json;
    std::optional<TlsConfig> tls;
    bool operator==(const MqttConfig &) const = default;
};

struct ItemConfig {
    std::string name;
    std::string operand;
    short type = 0;
    short db = 0;
    short address = 0;
    bool writable = false;
    ValueFormat format = ValueFormat::Dec;
    int line = 0;
    bool operator==(const ItemConfig &) const = default;
};

struct ServedBlockConfig {
    int db = 0;
    int words = 0;
    bool read = true;  // the PLC may FETCH from it
    bool write = true; // the PLC may SEND into it
    int line = 0;
    bool operator==(const ServedBlockConfig &) const = default;
};

struct PlcConfig {
    std::string name;
    std::string device;
    uint32_t baud = 9600;
    int parity = 2;      // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int dataBits = 8;
    int stopBits = 0;    // 0 one, 1 one and a half, 2 two
    bool blockCheck = true;
    int timeoutMs = 1000;
    int attempts = 2;
    int resetMs = 5000;
    int telegramDataLimit = 0;
    bool periphery = false;
    int cycleMs = 500;
    std::vector<ItemConfig> items;
    std::vector<ServedBlockConfig> servedBlocks;
    int line = 0;
    bool operator==(const PlcConfig &) const = default;
};

// The Sparkplug B edge node: spBv1.0/<group>/N.../<node>, each PLC a device under it.
struct SparkplugConfig {
    std::string group;
    std::string node;        // the mqtt base when not given
    std::string primaryHost; // "": births do not wait for a primary host application
    std::string clientId;    // the JSON client's id + "-spb" when not given
    bool operator==(const SparkplugConfig &) const = default;
};

struct Config {
    MqttConfig mqtt;
    SparkplugConfig sparkplug;
    std::vector<PlcConfig> plcs;
};

inline bool jsonPayload(const MqttConfig &m) { return m.payload != PayloadKind::Sparkplug; }
inline bool sparkplugPayload(const MqttConfig &m) { return m.payload != PayloadKind::Json; }

struct ConfigError {
    int line = 0;
    std::string message;
};

struct ParseResult {
    Config config;
    std::vector<ConfigError> errors; // empty: the configuration is valid
    std::vector<ConfigError> warnings; // valid, but most likely not meant (a device used twice)
};

// servedBlocksSupported: whether the library this program was built with can serve blocks;
// when it cannot, a non-empty served_blocks list is an error.
ParseResult parseConfig(const std::string &text, bool servedBlocksSupported);

// The client id when none is given: s5gw-<host>-<base>, so that copies of one file on two
// machines do not take each other's connection.
std::string defaultClientId(const std::string &host, const std::string &base);

// Names the gateway's own topics use: no PLC (under <base>/) nor item (under <base>/<plc>/)
// may take them.
bool reservedPlcName(const std::string &);
bool reservedItemName(const std::string &);

// PLC names: [A-Za-z0-9_-]{1,64}; item names may also hold dots (an operand as its name).
bool validName(const std::string &, bool dots = false);

} // namespace gateway
