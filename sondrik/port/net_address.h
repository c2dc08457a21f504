#pragma once
// The device names of a serial device server: "tcp://HOST:PORT" (a raw byte pipe) and
// "rfc2217://HOST:PORT" (Telnet with COM port control). HOST is a name, an IPv4 address
// or an IPv6 address in brackets; PORT is 1 ... 65535.
#include <cstdint>
#include <string>

namespace sondrik {

struct NetAddress {
    enum class Scheme { Raw, Rfc2217 };
    Scheme scheme = Scheme::Raw;
    std::string host; // without the brackets of an IPv6 address
    uint16_t port = 0;
};

// Whether the device name means the network (it has a "scheme://" in front) rather than a
// serial device. Such a name is parsed by ParseNetAddress, which also refuses unknown schemes.
bool IsNetworkDevice(const std::string &device);

// Parses a network device name; on failure `why` says what is wrong with it.
bool ParseNetAddress(const std::string &device, NetAddress &out, std::string &why);

} // namespace sondrik
