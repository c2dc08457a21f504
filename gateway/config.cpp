#include "config.h"

#include <sondrik.h>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>

namespace gateway {

bool validName(const std::string &name, bool dots)
{
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || (dots && c == '.');
    });
}

std::string defaultClientId(const std::string &host, const std::string &base)
{
    return "s5gw-" + (host.empty() ? std::string() : host + "-") + base;
}

bool reservedPlcName(const std::string &name)
{
    for (const char *r : {"status", "set", "info", "republish", "gateways", "sync", "health"})
        if (name == r)
            return true;
    return false;
}

bool reservedItemName(const std::string &name)
{
    for (const char *r : {"status", "stats", "served", "info", "trace"})
        if (name == r)
            return true;
    return false;
}

bool HttpConfig::loopback() const
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return address == "::1";
}

bool parseListen(const std::string &text, std::string &address, int &port)
{
    std::string host, portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return false;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        in_addr v4{};
        if (inet_pton(AF_INET, host.c_str(), &v4) != 1)
            return false;
    }
    int p = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || p < 1 || p > 65535)
        return false;
    address = host;
    port = p;
    return true;
}

namespace {

int lineOf(const YAML::Node &node)
{
    const YAML::Mark mark = node.Mark();
    return mark.line >= 0 ? mark.line + 1 : 0;
}

// The line of a key of a mapping (the line of the mapping when the key is not there): a
// block list's own mark is its first entry, not the line that names it.
int keyLine(const YAML::Node &map, const char *key)
{
    for (const auto &kv : map)
        if (kv.first.IsScalar() && kv.first.Scalar() == key)
            return lineOf(kv.first);
    return lineOf(map);
}

class Reader {
public:
    explicit Reader(std::vector<ConfigError> &errors) : errors_(errors) {}

    void error(const YAML::Node &node, const std::string &message) { errors_.push_back({lineOf(node), message}); }
    void error(int line, const std::string &message) { errors_.push_back({line, message}); }

    // Every key of a mapping must be one of `known`; reports each other key.
    bool mapping(const YAML::Node &node, const std::string &what, std::initializer_list<const char *> known)
    {
        if (!node.IsMap()) {
            error(node, what + ": expected a mapping");
            return false;
        }
        for (const auto &kv : node) {
            const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
            if (std::none_of(known.begin(), known.end(), [&](const char *k) { return key == k; }))
                error(kv.first, what + ": unknown key '" + key + "'");
        }
        return true;
    }

    bool string(const YAML::Node &map, const char *key, std::string &out, bool required = false)
    {
        const YAML::Node node = map[key];
        if (!node) {
            if (required)
                error(map, std::string(key) + ": missing");
            return false;
        }
        if (!node.IsScalar() || node.Scalar().empty()) {
            error(node, std::string(key) + ": expected a non-empty text");
            return false;
        }
        out = node.Scalar();
        return true;
    }

    template <typename T>
    bool integer(const YAML::Node &map, const char *key, T &out, long long min, long long max, bool required = false)
    {
        const YAML::Node node = map[key];
        if (!node) {
            if (required)
                error(map, std::string(key) + ": missing");
            return false;
        }
        long long v = 0;
        const std::string s = node.IsScalar() ? node.Scalar() : std::string();
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
            error(node, std::string(key) + ": expected a whole number");
            return false;
        }
        if (v < min || v > max) {
            error(node, std::string(key) + ": " + s + " is outside " + std::to_string(min) + ".." +
                            std::to_string(max));
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }

    bool boolean(const YAML::Node &map, const char *key, bool &out)
    {
        const YAML::Node node = map[key];
        if (!node)
            return false;
        const std::string s = node.IsScalar() ? node.Scalar() : std::string();
        if (s == "true" || s == "yes" || s == "on") {
            out = true;
            return true;
        }
        if (s == "false" || s == "no" || s == "off") {
            out = false;
            return true;
        }
        error(node, std::string(key) + ": expected true or false");
        return false;
    }

    // One of `choices`; gives its index.
    bool choice(const YAML::Node &map, const char *key, int &out, std::initializer_list<const char *> choices)
    {
        const YAML::Node node = map[key];
        if (!node)
            return false;
        const std::string s = node.IsScalar() ? node.Scalar() : std::string();
        int i = 0;
        std::string list;
        for (const char *c : choices) {
            if (s == c) {
                out = i;
                return true;
            }
            list += (i ? "|" : "") + std::string(c);
            ++i;
        }
        error(node, std::string(key) + ": '" + s + "' is not one of " + list);
        return false;
    }

private:
    std::vector<ConfigError> &errors_;
};

void readMqtt(Reader &r, const YAML::Node &node, MqttConfig &m)
{
    if (!r.mapping(node, "mqtt",
                   {"host", "port", "client_id", "username", "password", "password_file", "base", "status_topic", "keepalive",
                    "tls", "homeassistant", "payload"}))
        return;
    r.string(node, "host", m.host);
    r.integer(node, "port", m.port, 1, 65535);
    r.string(node, "client_id", m.clientId);
    r.string(node, "username", m.username);
    r.string(node, "password", m.password);
    r.string(node, "password_file", m.passwordFile);
    r.integer(node, "keepalive", m.keepalive, 5, 3600);
    r.boolean(node, "homeassistant", m.homeAssistant);
    int payload = 0;
    if (r.choice(node, "payload", payload, {"json", "sparkplug", "both"}))
        m.payload = static_cast<PayloadKind>(payload);
    if (r.string(node, "status_topic", m.statusTopic) && m.statusTopic.find_first_of("#+") != std::string::npos)
        r.error(node["status_topic"], "status_topic: '" + m.statusTopic + "' must not hold + or #");
    if (r.string(node, "base", m.base, true)) {
        const bool wild = m.base.find_first_of("#+") != std::string::npos;
        if (wild || m.base.front() == '/' || m.base.back() == '/')
            r.error(node["base"], "base: '" + m.base + "' must not hold + or # nor begin or end with /");
    }
    if (!m.password.empty() && !m.passwordFile.empty())
        r.error(node["password_file"], "password_file: give either password or password_file");
    if ((!m.password.empty() || !m.passwordFile.empty()) && m.username.empty())
        r.error(node, "mqtt: a password needs a username");
    if (const YAML::Node tls = node["tls"]) {
        if (r.mapping(tls, "tls", {"ca_file", "cert_file", "key_file"})) {
            TlsConfig t;
            r.string(tls, "ca_file", t.caFile);
            r.string(tls, "cert_file", t.certFile);
            r.string(tls, "key_file", t.keyFile);
            if (t.certFile.empty() != t.keyFile.empty())
                r.error(tls, "tls: cert_file and key_file go together");
            m.tls = t;
        }
    }
}

void readHttp(Reader &r, const YAML::Node &node, HttpConfig &h)
{
    if (!r.mapping(node, "http", {"listen", "user", "password_file"}))
        return;
    std::string listen;
    if (r.string(node, "listen", listen, true) && !parseListen(listen, h.address, h.port))
        r.error(node["listen"], "listen: '" + listen +
                                    "' is not ADDRESS:PORT with a numeric address (127.0.0.1:8080, [::1]:8080)");
    r.string(node, "user", h.user);
    if (h.user.find(':') != std::string::npos)
        r.error(node["user"], "user: must not hold ':'");
    r.string(node, "password_file", h.passwordFile);
    if (!h.loopback() && h.passwordFile.empty())
        r.error(node, "http: listening on " + h.address +
                          " (not loopback) needs password_file: the page would be open to the network");
}

// A Sparkplug id (group, edge node, host): a topic level of its own, so no / + #.
bool sparkplugId(const std::string &s)
{
    return !s.empty() && s.size() <= 64 && s.find_first_of("/+#") == std::string::npos &&
           std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; });
}

void readSparkplug(Reader &r, const YAML::Node &node, SparkplugConfig &s)
{
    if (!r.mapping(node, "sparkplug", {"group", "node", "primary_host", "client_id"}))
        return;
    const char *const what = "must be 1 to 64 printable characters without / + # or blanks";
    if (r.string(node, "group", s.group, true) && !sparkplugId(s.group))
        r.error(node["group"], "group: '" + s.group + "' " + what);
    if (r.string(node, "node", s.node) && !sparkplugId(s.node))
        r.error(node["node"], "node: '" + s.node + "' " + what);
    if (r.string(node, "primary_host", s.primaryHost) && !sparkplugId(s.primaryHost))
        r.error(node["primary_host"], "primary_host: '" + s.primaryHost + "' " + what);
    r.string(node, "client_id", s.clientId);
}

// The `format` key's names: the older three show a raw byte or word, the others are the S5
// data formats (the library's names in lower case; kc takes `length`).
const std::initializer_list<const char *> kFormatNames = {"dec", "hex", "s5", "kf", "kh", "ky", "km",
                                                           "kc", "kg", "kt", "kz", "dd", "dw32"};
constexpr int kFirstS5Format = 3;

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string formatName(int format, int length)
{
    char buf[32];
    return RK512_FormatText(format, length, RK512_FORMAT_NAME, buf, sizeof buf) >= 0 ? buf : "?";
}

// The name an item gets from its operand: the S5 notation, a double word as DD (DB10.DD4), a
// bit with its number (M7.3, DB10.DW3.15).
std::string operandName(const ItemConfig &item)
{
    char text[32];
    if (RK512_FormatOperand(item.type, item.db, item.address, text, sizeof text) <= 0)
        return item.operand;
    std::string name = text;
    if (item.s5Format == RK512_FORMAT_BIT) {
        if (name.size() > 2 && name[1] == 'B' && name[0] != 'D') // MB7 -> M7
            name.erase(1, 1);
        return name + "." + std::to_string(item.s5Length);
    }
    if (item.type == RK512_AREA_DW && item.s5Format != RK512_FORMAT_KC && RK512_FormatWords(item.s5Format, item.s5Length) == 2) {
        const auto dw = name.rfind(".DW");
        if (dw != std::string::npos)
            name.replace(dw, 3, ".DD");
    }
    return name;
}

bool symbolLike(const std::string &s)
{
    return !s.empty() && validName(s) && !std::isdigit(static_cast<unsigned char>(s.front()));
}

bool readPair(Reader &r, const YAML::Node &map, const char *key, double &a, double &b)
{
    const YAML::Node n = map[key];
    if (!n) {
        r.error(map, std::string("scale: ") + key + ": missing");
        return false;
    }
    if (!n.IsSequence() || n.size() != 2 || !n[0].IsScalar() || !n[1].IsScalar()) {
        r.error(n, std::string("scale: ") + key + ": expected two numbers, [low, high]");
        return false;
    }
    double v[2];
    for (size_t i = 0; i < 2; ++i) {
        const std::string t = n[i].Scalar();
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v[i]);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v[i])) {
            r.error(n, std::string("scale: ") + key + ": '" + t + "' is not a number");
            return false;
        }
    }
    a = v[0];
    b = v[1];
    return true;
}

void readItem(Reader &r, const YAML::Node &node, ItemConfig &item, const std::string &symbols,
              const SymbolLookup &lookup)
{
    item.line = lineOf(node);
    int formatKey = -1;
    int length = 0;
    bool lengthGiven = false;
    bool scaleGiven = false;
    std::string symbol;
    if (node.IsScalar()) {
        item.operand = node.Scalar();
        item.name = item.operand;
        short t, d, a;
        int f, l;
        // A name in the list that is no operand is a symbol when there is a table to look in.
        if (!symbols.empty() && symbolLike(item.operand) &&
            RK512_ParseValueOperand(item.operand.c_str(), &t, &d, &a, &f, &l) != RK512_OPERAND_OK)
            symbol = item.operand;
    } else if (r.mapping(node, "item", {"name", "operand", "symbol", "writable", "format", "length", "scale", "unit"})) {
        const bool byOperand = r.string(node, "operand", item.operand);
        const bool bySymbol = r.string(node, "symbol", symbol);
        if (byOperand && bySymbol)
            r.error(node, "item: give operand or symbol, not both");
        else if (!byOperand && !bySymbol && !node["operand"] && !node["symbol"])
            r.error(node, "operand: missing");
        item.name = bySymbol ? symbol : item.operand;
        r.string(node, "name", item.name);
        r.boolean(node, "writable", item.writable);
        r.choice(node, "format", formatKey, kFormatNames);
        lengthGiven = r.integer(node, "length", length, 1, 256);
        if (r.string(node, "unit", item.unit) &&
            (item.unit.size() > 32 || std::any_of(item.unit.begin(), item.unit.end(),
                                                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })))
            r.error(node["unit"], "unit: at most 32 characters, no control characters");
        if (const YAML::Node sc = node["scale"]) {
            scaleGiven = true;
            if (r.mapping(sc, "scale", {"raw", "value"})) {
                Scale s;
                if (readPair(r, sc, "raw", s.rawLow, s.rawHigh) && readPair(r, sc, "value", s.low, s.high)) {
                    if (s.rawLow == s.rawHigh)
                        r.error(sc, "scale: raw: the two ends must differ");
                    else
                        item.scale = s;
                }
            }
        }
    } else {
        return;
    }
    if (!symbol.empty()) {
        item.symbol = symbol;
        std::string out;
        if (symbols.empty()) {
            r.error(node, "symbol: '" + symbol + "' needs a symbol table (symbols: FILE)");
            return;
        }
        if (!lookup || !lookup(symbols, symbol, out)) {
            r.error(node, "symbol: " + (lookup ? out : symbols + ": symbols are not looked up here"));
            return;
        }
        item.operand = out;
    }
    if (item.operand.empty())
        return;
    int format = 0;
    int len = 0;
    int rc = RK512_ParseValueOperand(item.operand.c_str(), &item.type, &item.db, &item.address, &format, &len);
    if (rc != RK512_OPERAND_OK) {
        static const char *const why[] = {"",
                                          "",
                                          "no known area",
                                          "bad number",
                                          "block or address above 255",
                                          ("unknown format, or one the operand cannot hold: bytes and bits take none, "
                                           "timers and counters no two-word format")};
        r.error(node, "operand: '" + item.operand + "' is not an S5 operand (" + why[rc >= 2 && rc <= 5 ? rc : 0] +
                          ")" + (symbols.empty() && symbolLike(item.operand)
                                     ? ", nor is there a symbol table to look it up in (symbols: FILE)"
                                     : ""));
        return;
    }
    const bool suffixed = item.operand.find(':') != std::string::npos;
    if (formatKey >= kFirstS5Format) {
        std::string name = upper(*(kFormatNames.begin() + formatKey));
        if (name == "KC") {
            if (!lengthGiven) {
                r.error(node, "format: kc needs length: (its characters, 1..256)");
                return;
            }
            name += std::to_string(length);
        } else if (lengthGiven) {
            r.error(node["length"], "length: only with format: kc");
        }
        int f = 0, l = 0;
        RK512_ParseFormat(name.c_str(), &f, &l);
        if (suffixed || format == RK512_FORMAT_BIT) {
            if (f != format || l != len) {
                r.error(node["format"], "format: " + std::string(*(kFormatNames.begin() + formatKey)) + " differs from the operand's " +
                                            (format == RK512_FORMAT_BIT ? std::string("bit") : formatName(format, len)));
                return;
            }
        } else {
            // The operand without a format (DB10.DW4, or DB10.DD4 as a double word) with this one.
            std::string plain = item.operand;
            const std::string canon = [&] {
                char text[32];
                return RK512_FormatOperand(item.type, item.db, item.address, text, sizeof text) > 0 ? std::string(text)
                                                                                                   : plain;
            }();
            rc = RK512_ParseValueOperand((canon + ":" + name).c_str(), &item.type, &item.db, &item.address, &format, &len);
            if (rc != RK512_OPERAND_OK) {
                r.error(node["format"], "format: " + std::string(*(kFormatNames.begin() + formatKey)) + " is not for " + item.operand +
                                            " (bytes and bits take none, timers and counters no two-word format)");
                return;
            }
        }
    } else if (lengthGiven) {
        r.error(node["length"], "length: only with format: kc");
    } else if (formatKey >= 0 && format != RK512_FORMAT_NONE) {
        r.error(node["format"], "format: " + std::string(*(kFormatNames.begin() + formatKey)) + " is for a plain byte or word; " +
                                    item.operand + " is " +
                                    (format == RK512_FORMAT_BIT ? std::string("a bit") : formatName(format, len)));
        return;
    } else if (formatKey >= 0) {
        item.format = static_cast<ValueFormat>(formatKey);
    }
    item.s5Format = format;
    item.s5Length = len;
    if (scaleGiven && item.scale) {
        const int kind = format == RK512_FORMAT_NONE ? RK512_KIND_INTEGER : RK512_FormatKind(format);
        if ((kind != RK512_KIND_INTEGER && kind != RK512_KIND_REAL) || item.format != ValueFormat::Dec ||
            format == RK512_FORMAT_KT || format == RK512_FORMAT_KZ || format == RK512_FORMAT_KY ||
            format == RK512_FORMAT_KM)
            r.error(node["scale"], "scale: only for numbers (dec, kf, kh, kg, dd, dw32)");
    }
    if (symbol.empty() && (node.IsScalar() || !node["name"])) // named by its canonical notation
        item.name = operandName(item);
    if (!validName(item.name, true))
        r.error(node, "name: '" + item.name + "' must be 1 to 64 of A-Z a-z 0-9 _ - .");
    else if (reservedItemName(item.name))
        r.error(node, "name: '" + item.name + "' is a topic of the gateway's own; give the item another name");
    if (item.format == ValueFormat::S5 && item.type != RK512_AREA_T && item.type != RK512_AREA_Z)
        r.error(node, "format: s5 is for timers (T) and counters (Z) only");
}

void readServed(Reader &r, const YAML::Node &node, ServedBlockConfig &b)
{
    b.line = lineOf(node);
    if (!r.mapping(node, "served block", {"db", "words", "access"}))
        return;
    r.integer(node, "db", b.db, 1, 255, true);
    r.integer(node, "words", b.words, 1, 2048, true);
    int access = 2;
    if (r.choice(node, "access", access, {"r", "w", "rw"})) {
        b.read = access != 1;
        b.write = access != 0;
    }
}

void readPlc(Reader &r, const YAML::Node &node, PlcConfig &p, bool servedSupported, const std::string &symbols,
             const SymbolLookup &lookup)
{
    p.line = lineOf(node);
    if (!r.mapping(node, "plc",
                   {"name", "device", "baud", "parity", "data_bits", "stop_bits", "block_check", "timeout_ms",
                    "attempts", "reset_ms", "telegram_data_limit", "periphery", "cycle_ms", "items",
                    "served_blocks", "symbols", "trace"}))
        return;
    if (r.string(node, "name", p.name, true) && !validName(p.name))
        r.error(node["name"], "name: '" + p.name + "' must be 1 to 64 of A-Z a-z 0-9 _ -");
    else if (reservedPlcName(p.name))
        r.error(node["name"], "name: '" + p.name + "' is a topic of the gateway's own; give the PLC another name");
    r.string(node, "device", p.device, true);
    r.integer(node, "baud", p.baud, 110, 921600);
    r.choice(node, "parity", p.parity, {"none", "odd", "even", "mark", "space"});
    r.integer(node, "data_bits", p.dataBits, 7, 8);
    if (const YAML::Node s = node["stop_bits"]) {
        const std::string v = s.IsScalar() ? s.Scalar() : "";
        if (v == "1")
            p.stopBits = 0;
        else if (v == "1.5")
            p.stopBits = 1;
        else if (v == "2")
            p.stopBits = 2;
        else
            r.error(s, "stop_bits: '" + v + "' is not one of 1|1.5|2");
    }
    r.boolean(node, "block_check", p.blockCheck);
    r.integer(node, "timeout_ms", p.timeoutMs, 10, 60000);
    r.integer(node, "attempts", p.attempts, 1, 100);
    r.integer(node, "reset_ms", p.resetMs, 0, 600000);
    if (r.integer(node, "telegram_data_limit", p.telegramDataLimit, 0, 1024) && p.telegramDataLimit % 2 != 0)
        r.error(node["telegram_data_limit"], "telegram_data_limit: must be even");
    r.boolean(node, "periphery", p.periphery);
    r.integer(node, "cycle_ms", p.cycleMs, 10, 3600000);
    r.string(node, "symbols", p.symbols);
    r.boolean(node, "trace", p.trace);

    const YAML::Node items = node["items"];
    if (!items || !items.IsSequence() || items.size() == 0) {
        r.error(keyLine(node, "items"), "items: expected a non-empty list");
    } else {
        std::set<std::string> names;
        for (const auto &i : items) {
            ItemConfig item;
            readItem(r, i, item, p.symbols.empty() ? symbols : p.symbols, lookup);
            if (item.name.empty())
                continue;
            if (!names.insert(item.name).second)
                r.error(i, "name: item '" + item.name + "' given twice");
            p.items.push_back(item);
        }
        if (p.items.size() > 30000)
            r.error(keyLine(node, "items"), "items: too many");
    }
    if (const YAML::Node served = node["served_blocks"]) {
        if (!served.IsSequence()) {
            r.error(keyLine(node, "served_blocks"), "served_blocks: expected a list");
        } else {
            std::set<int> dbs;
            for (const auto &s : served) {
                ServedBlockConfig b;
                readServed(r, s, b);
                if (b.db && !dbs.insert(b.db).second)
                    r.error(s, "db: block " + std::to_string(b.db) + " served twice");
                p.servedBlocks.push_back(b);
            }
            if (!p.servedBlocks.empty() && !servedSupported)
                r.error(keyLine(node, "served_blocks"), "served_blocks: not supported by this library");
        }
    }
}

} // namespace

ParseResult parseConfig(const std::string &text, bool servedBlocksSupported, const SymbolLookup &lookup)
{
    ParseResult result;
    auto &errors = result.errors;
    Reader r(errors);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        errors.push_back({e.mark.line >= 0 ? e.mark.line + 1 : 0, "not valid YAML: " + e.msg});
        return result;
    }
    try {
        if (!root.IsMap()) {
            errors.push_back({0, "expected a mapping with mqtt and plcs"});
            return result;
        }
        r.mapping(root, "top level", {"mqtt", "plcs", "symbols", "sparkplug", "http"});
        r.string(root, "symbols", result.config.symbols);
        if (const YAML::Node http = root["http"]) {
            HttpConfig h;
            readHttp(r, http, h);
            result.config.http = h;
        }
        if (const YAML::Node mqtt = root["mqtt"])
            readMqtt(r, mqtt, result.config.mqtt);
        else
            r.error(root, "mqtt: missing");
        const YAML::Node sparkplug = root["sparkplug"];
        if (sparkplug)
            readSparkplug(r, sparkplug, result.config.sparkplug);
        if (sparkplugPayload(result.config.mqtt)) {
            if (!sparkplug)
                r.error(keyLine(root["mqtt"], "payload"), "payload: Sparkplug needs a top-level sparkplug: {group: ...}");
            else if (result.config.sparkplug.node.empty() && !result.config.mqtt.base.empty() &&
                     !sparkplugId(result.config.mqtt.base))
                r.error(sparkplug, "sparkplug: the base '" + result.config.mqtt.base +
                                       "' cannot be the edge node's id (it holds / + # or blanks): give node");
            const auto &spb = result.config.sparkplug;
            if (result.config.mqtt.payload == PayloadKind::Both && !spb.clientId.empty() &&
                spb.clientId == result.config.mqtt.clientId)
                r.error(sparkplug["client_id"], "client_id: the JSON connection has it: give the Sparkplug one its own");
            if (result.config.mqtt.payload == PayloadKind::Sparkplug && result.config.mqtt.homeAssistant)
                result.warnings.push_back({keyLine(root["mqtt"], "homeassistant"),
                                           "homeassistant: no discovery configs without the JSON topics (payload: sparkplug)"});
        } else if (sparkplug) {
            result.warnings.push_back({lineOf(sparkplug), "sparkplug: not used while mqtt payload is json"});
        }
        const YAML::Node plcs = root["plcs"];
        if (!plcs || !plcs.IsSequence() || plcs.size() == 0) {
            r.error(keyLine(root, "plcs"), "plcs: expected a non-empty list");
        } else {
            std::set<std::string> names;
            std::map<std::string, std::string> devices;
            for (const auto &p : plcs) {
                PlcConfig plc;
                readPlc(r, p, plc, servedBlocksSupported, result.config.symbols, lookup);
                if (!plc.name.empty() && !names.insert(plc.name).second)
                    r.error(p["name"], "name: PLC '" + plc.name + "' given twice");
                if (!plc.device.empty() && !devices.emplace(plc.device, plc.name).second)
                    result.warnings.push_back({lineOf(p["device"]), "device: " + plc.device + " is PLC '" +
                                                                        devices[plc.device] + "' as well"});
                result.config.plcs.push_back(std::move(plc));
            }
            if (result.config.plcs.size() > 256)
                r.error(plcs, "plcs: at most 256");
        }
    } catch (const YAML::Exception &e) {
        errors.push_back({e.mark.line >= 0 ? e.mark.line + 1 : 0, e.msg});
    } catch (const std::exception &e) {
        errors.push_back({0, e.what()});
    }
    if (result.config.mqtt.statusTopic.empty())
        result.config.mqtt.statusTopic = result.config.mqtt.base + "/status";
    if (result.config.sparkplug.node.empty())
        result.config.sparkplug.node = result.config.mqtt.base;
    std::stable_sort(errors.begin(), errors.end(), [](const ConfigError &a, const ConfigError &b) { return a.line < b.line; });
    return result;
}

SymbolLookup fileSymbolLookup(const std::string &dir)
{
    return [dir](const std::string &file, const std::string &symbol, std::string &out) {
        const std::string path = file.empty() || file.front() == '/' || dir.empty() ? file : dir + "/" + file;
        int n = RK512_SymbolOperand(path.c_str(), symbol.c_str(), nullptr, 0);
        const int size = n >= 0 ? n : -1 - n;
        std::string text(static_cast<size_t>(size) + 1, '\0');
        n = RK512_SymbolOperand(path.c_str(), symbol.c_str(), text.data(), static_cast<int>(text.size()));
        text.resize(static_cast<size_t>(n >= 0 ? n : -1 - n));
        out = text;
        return n >= 0;
    };
}

} // namespace gateway
