#pragma once
// The gateway's configuration: the YAML file as plain records, and its parser.
//
// parseConfig is a pure function of the text (no file or network access): it never throws,
// and every problem it finds comes back with the line it sits on (1-based; 0 when the text
// as a whole is wrong).
#include <cstdint>
#include <functional>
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

// A linear scale from the PLC's raw numbers to the value published (an analog input module's
// 0..27648 as 0.0..100.0 %): raw rawLow..rawHigh is low..high.
struct Scale {
    double rawLow = 0;
    double rawHigh = 0;
    double low = 0;
    double high = 0;
    bool operator==(const Scale &) const = default;
};

struct ItemConfig {
    std::string name;
    std::string operand; // as written, with its format suffix (DB10.DD4:KG); or from the symbol table
    std::string symbol;  // the item was given by this symbol ("" when by its operand)
    short type = 0;
    short db = 0;
    short address = 0;
    bool writable = false;
    ValueFormat format = ValueFormat::Dec; // how a raw word shows (when s5Format is 0)
    int s5Format = 0; // RK512_FORMAT_*: the S5 data format of the value; 0 the raw byte or word
    int s5Length = 0; // KC: its characters; RK512_FORMAT_BIT: the bit number
    std::optional<Scale> scale;
    std::string unit;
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
    std::string symbols; // the PLC's symbol table ("": the file's top-level one)
    std::vector<ItemConfig> items;
    std::vector<ServedBlockConfig> servedBlocks;
    bool trace = false; // the line trace on <base>/<plc>/trace from the start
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

// The status page, /api/status and /metrics (http: in the file; none without it).
struct HttpConfig {
    std::string address = "127.0.0.1"; // numeric IPv4 or IPv6, no host names
    int port = 8080;
    std::string user = "s5gateway";   // the basic auth user name
    std::string passwordFile;          // required off loopback; readable by the service only
    bool loopback() const;
    bool operator==(const HttpConfig &) const = default;
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:9100": false when it is none of these forms.
bool parseListen(const std::string &text, std::string &address, int &port);

struct Config {
    MqttConfig mqtt;
    std::string symbols; // the symbol table of items given by symbol, unless a PLC has its own
    SparkplugConfig sparkplug;
    std::optional<HttpConfig> http;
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
// Looks a symbol up in a symbol table: true with the operand and its format ("DB10.DD4:KG")
// in `out`, or false with why in `out` ("FILE:LINE: reason", "FILE: no symbol 'X'").
using SymbolLookup = std::function<bool(const std::string &file, const std::string &symbol, std::string &out)>;
//
// Items given by symbol (`symbol:`, or a name in the list that is no operand) take their
// operand and format from the PLC's or the file's `symbols:` table through `lookup`; without
// one they are errors.
ParseResult parseConfig(const std::string &text, bool servedBlocksSupported, const SymbolLookup &lookup = {});

// The lookup of the library's symbol tables, a relative table path taken from `dir` (the
// configuration file's folder).
SymbolLookup fileSymbolLookup(const std::string &dir);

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
