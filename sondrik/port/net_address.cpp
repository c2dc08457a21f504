/*
 * Sorts device names into network and serial ones and takes the network ones apart.
 * ParseNetAddress first asks IsNetworkDevice whether there is a scheme, then cuts the name into
 * scheme, host and port and checks each piece by its characters and range alone, with no lookup.
 * The pieces are gathered in a local NetAddress, copied to the caller's only after the last check,
 * so a refused name leaves `out` as it was and puts the reason in `why`.
 */
#include "port/net_address.h"

#include <algorithm>
#include <cctype>

namespace sondrik {

namespace {

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool NameChar(unsigned char c)
{
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
}

bool Ipv6Char(unsigned char c)
{
    return std::isxdigit(c) || c == ':' || c == '.';
}

// A host of digits and dots only is an IPv4 address (no top-level domain is all digits):
// one that cannot be one is refused here rather than handed to the resolver as a name.
bool MalformedIpv4(const std::string &host)
{
    if (host.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    size_t parts = 0;
    size_t from = 0;
    for (;;) {
        const size_t dot = host.find('.', from);
        const std::string part = host.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (part.empty() || part.size() > 3 || std::stoi(part) > 255)
            return true;
        ++parts;
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    // Fewer than four parts pass: "10.1" is not refused here, "1.2.3.4.5" is.
    return parts > 4;
}

} // namespace

bool IsNetworkDevice(const std::string &device)
{
    const size_t sep = device.find("://");
    if (sep == std::string::npos || sep == 0)
        return false;
    return std::all_of(device.begin(), device.begin() + static_cast<std::ptrdiff_t>(sep),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool ParseNetAddress(const std::string &device, NetAddress &out, std::string &why)
{
    const size_t sep = device.find("://");
    if (!IsNetworkDevice(device)) {
        why = "not a network device name (tcp://HOST:PORT or rfc2217://HOST:PORT)";
        return false;
    }
    const std::string scheme = Lower(device.substr(0, sep));
    NetAddress a;
    if (scheme == "tcp") {
        a.scheme = NetAddress::Scheme::Raw;
    } else if (scheme == "rfc2217") {
        a.scheme = NetAddress::Scheme::Rfc2217;
    } else {
        why = "unknown scheme \"" + scheme + "://\" (tcp:// or rfc2217://)";
        return false;
    }
    const std::string rest = device.substr(sep + 3);
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // A `close` of 1 is "[]", an empty address.
        if (close == std::string::npos || close == 1) {
            why = "malformed IPv6 address (expected [ADDRESS]:PORT)";
            return false;
        }
        a.host = rest.substr(1, close - 1);
        if (!std::all_of(a.host.begin(), a.host.end(), [](unsigned char c) { return Ipv6Char(c); })) {
            why = "malformed IPv6 address \"" + a.host + "\"";
            return false;
        }
        // For "[::1]:102" `close` is 4, the colon is at 5 and the port text starts at 6. The size
        // test comes first, as "[::1]" ends at the bracket.
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = "no port after the address (expected HOST:PORT)";
            return false;
        }
        portText = rest.substr(close + 2);
    } else {
        // The last colon parts host and port, so "::1:102" without brackets gives the host "::1",
        // which the character check below refuses with the hint about brackets.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            why = "no port (expected HOST:PORT)";
            return false;
        }
        a.host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
        if (a.host.empty()) {
            why = "no host (expected HOST:PORT)";
            return false;
        }
        if (!std::all_of(a.host.begin(), a.host.end(), [](unsigned char c) { return NameChar(c); })) {
            why = "malformed host \"" + a.host + "\" (an IPv6 address goes in brackets)";
            return false;
        }
        if (MalformedIpv4(a.host)) {
            why = "malformed IPv4 address \"" + a.host + "\"";
            return false;
        }
    }
    // Five digits at most keep std::stoul from overflowing or throwing, and the digit test refuses
    // the signs and blanks it would accept.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        why = "malformed port \"" + portText + "\" (expected a number 1 ... 65535)";
        return false;
    }
    const unsigned long port = std::stoul(portText);
    if (port < 1 || port > 65535) {
        why = "port " + portText + " outside 1 ... 65535";
        return false;
    }
    a.port = static_cast<uint16_t>(port);
    out = a;
    return true;
}

} // namespace sondrik
