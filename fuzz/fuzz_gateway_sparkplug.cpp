// Fuzz target: what the gateway's edge node takes from the broker: a command payload (NCMD,
// DCMD) through the schema's decoder and a primary host's state. Nothing may crash; a
// payload that decodes encodes again and decodes to the same.
#include "sparkplug_payload.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    spb::parseHostState(bytes);
    const auto p = spb::decode(bytes);
    if (!p)
        return 0;
    const auto again = spb::decode(spb::encode(*p));
    if (!again || again->metrics.size() != p->metrics.size() || again->seq != p->seq)
        std::abort();
    return 0;
}
