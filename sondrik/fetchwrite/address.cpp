#include "fetchwrite/address.h"

#include "port/net_address.h"

#include <algorithm>
#include <cctype>

namespace sondrik::fetchwrite {

namespace {

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool ParsePort(const std::string &text, uint16_t &port, std::string &why)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        why = "malformed port \"" + text + "\" (expected a number 1 ... 65535)";
        return false;
    }
    const unsigned long v = std::stoul(text);
    if (v < 1 || v > 65535) {
        why = "port " + text + " outside 1 ... 65535";
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

bool ParseTsap(const std::string &name, const std::string &text, Bytes &out, std::string &why)
{
    if (text.empty() || text.size() % 2 != 0 || text.size() > 64 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        why = "malformed TSAP " + name + "=\"" + text + "\" (expected an even number of hex digits, e.g. 0100)";
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return true;
}

} // namespace

bool IsCpDevice(const std::string &device)
{
    const std::string head = Lower(device.substr(0, 8));
    return head == "s5tcp://" || head == "s5iso://";
}

bool ParseCpAddress(const std::string &device, CpAddress &out, std::string &why)
{
    if (!IsCpDevice(device)) {
        why = "not a CP device name (s5tcp://HOST:PORT, s5tcp://HOST:FETCHPORT,WRITEPORT or "
              "s5iso://HOST[:PORT]?local=TSAP&remote=TSAP)";
        return false;
    }
    CpAddress a;
    a.iso = Lower(device.substr(0, 5)) == "s5iso";
    std::string rest = device.substr(8);
    std::string query;
    const size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // The host, bracketed when it is an IPv6 address, and what follows its colon.
    std::string host, ports;
    bool hasPorts = false;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "malformed IPv6 address (expected [ADDRESS])";
            return false;
        }
        host = rest.substr(0, close + 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') {
                why = "unexpected \"" + rest.substr(close + 1) + "\" after the address";
                return false;
            }
            hasPorts = true;
            ports = rest.substr(close + 2);
        }
    } else {
        const size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            hasPorts = true;
            ports = rest.substr(colon + 1);
        }
    }
    if (!hasPorts && !a.iso) {
        why = "no port (expected s5tcp://HOST:PORT or s5tcp://HOST:FETCHPORT,WRITEPORT)";
        return false;
    }
    if (hasPorts) {
        const size_t comma = ports.find(',');
        if (!ParsePort(ports.substr(0, comma), a.fetchPort, why))
            return false;
        a.writePort = a.fetchPort;
        if (comma != std::string::npos) {
            if (a.iso) {
                why = "ISO-on-TCP takes one port (both jobs on one connection)";
                return false;
            }
            if (!ParsePort(ports.substr(comma + 1), a.writePort, why))
                return false;
        }
    } else {
        a.fetchPort = a.writePort = kIsoPortDefault;
    }
    // The host is checked as the tcp:// names check it.
    NetAddress checked;
    if (!ParseNetAddress("tcp://" + host + ":" + std::to_string(a.fetchPort), checked, why))
        return false;
    a.host = checked.host;

    if (!a.iso) {
        if (!query.empty()) {
            why = "s5tcp:// takes no options (\"?" + query + "\"); TSAPs belong to s5iso://";
            return false;
        }
    } else {
        bool local = false, remote = false;
        size_t at = 0;
        while (at <= query.size()) {
            const size_t amp = query.find('&', at);
            const std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            const size_t eq = pair.find('=');
            const std::string key = Lower(pair.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            if (key == "local") {
                if (!ParseTsap(key, value, a.localTsap, why))
                    return false;
                local = true;
            } else if (key == "remote") {
                if (!ParseTsap(key, value, a.remoteTsap, why))
                    return false;
                remote = true;
            } else if (!pair.empty()) {
                why = "unknown option \"" + pair + "\" (local=TSAP&remote=TSAP)";
                return false;
            }
            if (amp == std::string::npos)
                break;
            at = amp + 1;
        }
        if (!local || !remote) {
            why = "both TSAPs are needed: s5iso://HOST[:PORT]?local=TSAP&remote=TSAP (hex, e.g. local=0100&remote=0102)";
            return false;
        }
    }
    out = a;
    return true;
}

} // namespace sondrik::fetchwrite
