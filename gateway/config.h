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

struct TlsConfig {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;
    std::string username;
    std::string password;     // given inline (never logged)
    std::string passwordFile; // or read from this file at start
    std::string base;
    int keepalive = 30;
    std::optional<TlsConfig> tls;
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
};

struct ServedBlockConfig {
    int db = 0;
    int words = 0;
    bool read = true;  // the PLC may FETCH from it
    bool write = true; // the PLC may SEND into it
    int line = 0;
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
};

struct Config {
    MqttConfig mqtt;
    std::vector<PlcConfig> plcs;
};

struct ConfigError {
    int line = 0;
    std::string message;
};

struct ParseResult {
    Config config;
    std::vector<ConfigError> errors; // empty: the configuration is valid
};

// servedBlocksSupported: whether the library this program was built with can serve blocks;
// when it cannot, a non-empty served_blocks list is an error.
ParseResult parseConfig(const std::string &text, bool servedBlocksSupported);

// PLC names: [A-Za-z0-9_-]{1,64}; item names may also hold dots (an operand as its name).
bool validName(const std::string &, bool dots = false);

} // namespace gateway
