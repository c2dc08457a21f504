// Fuzz target: the Telnet/RFC 2217 decoder and the device names of a serial device server.
// Whatever arrives, the decoder gives the same data and commands whether the bytes come in
// one piece or in two, never more data bytes than came in and no subnegotiation longer than
// its bound; data it is given to send comes back unchanged through the decoder. A device
// name either parses to a host and a port 1 ... 65535 or is refused with a reason.
#include "port/net_address.h"
#include "port/telnet_codec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace sondrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cut = data[0] % size;
    const uint8_t *in = data + 1;
    const size_t n = size - 1;

    TelnetDecoder whole, split;
    Bytes d1, d2;
    std::vector<TelnetEvent> e1, e2;
    whole.Feed(in, n, d1, e1);
    split.Feed(in, cut, d2, e2);
    split.Feed(in + cut, n - cut, d2, e2);
    if (d1 != d2 || e1 != e2 || d1.size() > n)
        abort();
    for (const TelnetEvent &e : e1)
        if (e.payload.size() >= TelnetDecoder::MaxSubLength)
            abort();

    Bytes wire;
    AppendTelnetData(wire, in, n);
    TelnetDecoder back;
    Bytes d3;
    std::vector<TelnetEvent> e3;
    back.Feed(wire.data(), wire.size(), d3, e3);
    if (d3 != Bytes(in, in + n) || !e3.empty())
        abort();

    const std::string device(reinterpret_cast<const char *>(in), n);
    NetAddress a;
    std::string why;
    if (ParseNetAddress(device, a, why)) {
        if (a.host.empty() || a.port == 0)
            abort();
    } else if (why.empty()) {
        abort();
    }
    return 0;
}
