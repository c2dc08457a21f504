// Fuzz target: the gateway's configuration parser on arbitrary YAML text.
//
// It never throws; every error names a line within the text (0 for the text as a whole);
// a configuration it accepts holds only valid names, known operands and settings in range.
#include "config.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace gateway;

namespace {

void CheckAccepted(const Config &c)
{
    if (c.mqtt.port < 1 || c.mqtt.port > 65535)
        abort();
    for (const PlcConfig &p : c.plcs) {
        if (!validName(p.name) || p.device.empty())
            abort();
        for (const ItemConfig &i : p.items)
            if (!validName(i.name, true) || i.type < 0 || i.type > 10)
                abort();
        for (const ServedBlockConfig &b : p.servedBlocks)
            if (b.db < 1 || b.db > 255 || b.words < 1)
                abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t lines = 1;
    for (const char c : text) // every byte that may break a line (also NEL and U+2028/9)
        lines += c == '\n' || c == '\r' || c == '\x85' || c == '\xE2';
    for (const bool served : {true, false}) {
        ParseResult r;
        try {
            r = parseConfig(text, served);
        } catch (...) {
            abort(); // the parser promises never to throw
        }
        for (const ConfigError &e : r.errors)
            if (e.line < 0 || static_cast<size_t>(e.line) > lines + 1 || e.message.empty())
                abort();
        if (r.errors.empty())
            CheckAccepted(r.config);
    }
    return 0;
}
