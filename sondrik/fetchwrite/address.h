#pragma once
// Device names of an Ethernet CP that speaks FETCH/WRITE:
//   s5tcp://HOST:PORT                 both jobs on one TCP connection
//   s5tcp://HOST:FETCHPORT,WRITEPORT  FETCH on one connection, WRITE on another
//   s5iso://HOST[:PORT]?local=TSAP&remote=TSAP
//                                     ISO-on-TCP (RFC 1006), port 102 by default; the
//                                     TSAPs in hex, e.g. local=0100&remote=0102
// HOST as in tcp:// (a name, an IPv4 address, an IPv6 address in brackets).
#include "port/byte_string.h"

#include <cstdint>
#include <string>

namespace sondrik::fetchwrite {

constexpr uint16_t kIsoPortDefault = 102;

struct CpAddress {
    bool iso = false;
    std::string host;
    uint16_t fetchPort = 0;
    uint16_t writePort = 0; // the same as fetchPort when both jobs share one connection
    Bytes localTsap, remoteTsap;
    bool TwoConnections() const { return writePort != fetchPort; }
};

// Whether the name is meant for a CP ("s5tcp://" or "s5iso://", in any case).
bool IsCpDevice(const std::string &device);
// Parses it; on failure `why` says what is wrong.
bool ParseCpAddress(const std::string &device, CpAddress &out, std::string &why);

} // namespace sondrik::fetchwrite
