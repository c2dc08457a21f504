// Fuzz target: the gateway's parsing of a write request from MQTT, and the JSON it makes.
//
// The first byte picks the item (its area and value format); the rest is the payload. A
// request that is taken holds a value within the item's width, which the item's own format
// gives back unchanged (dec and hex); every id and text the gateway would publish is JSON
// without raw control characters.
#include "payload.h"

#include <sondrik.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace gateway;

namespace {

constexpr short kAreas[] = {RK512_AREA_DW, RK512_AREA_MB, RK512_AREA_T,  RK512_AREA_Z,
                            RK512_AREA_EW, RK512_AREA_AB, RK512_AREA_MW, RK512_AREA_PE};

bool WordArea(short type)
{
    return type == RK512_AREA_DW || type == RK512_AREA_T || type == RK512_AREA_Z || type >= RK512_AREA_EW;
}

void CheckJsonText(const std::string &s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20)
            abort();
}

void CheckId(const std::string &id)
{
    if (id.empty())
        abort();
    CheckJsonText(id);
    if (id == "null" || id.front() == '"')
        return;
    for (size_t i = 0; i < id.size(); ++i)
        if (!(id[i] >= '0' && id[i] <= '9') && !(i == 0 && id[i] == '-'))
            abort(); // a number otherwise
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ItemConfig item;
    item.name = "item";
    item.type = kAreas[data[0] & 7];
    item.db = item.type == RK512_AREA_DW ? 10 : 0;
    item.writable = true;
    item.format = static_cast<ValueFormat>((data[0] >> 3) % 3);
    const std::string_view payload(reinterpret_cast<const char *>(data + 1), size - 1);

    const SetRequest r = parseSetPayload(payload, item);
    CheckId(r.id);
    CheckJsonText(setResultJson(r.id, r.ok, r.ok ? 0 : 1, r.error));
    CheckJsonText(jsonString(payload));
    if (!r.ok) {
        if (r.error.empty())
            abort();
        return 0;
    }
    const int most = WordArea(item.type) ? 0xFFFF : 0xFF;
    if (r.value < 0 || r.value > most)
        abort();
    const std::string shown = formatValue(r.value, item);
    CheckJsonText(itemStateJson(true, r.value, 0, item, "2026-01-01T00:00:00Z"));
    if (item.format != ValueFormat::S5) {
        const SetRequest back = parseSetPayload("{\"value\": " + shown + ", \"id\": 7}", item);
        if (!back.ok || back.value != r.value || back.id != "7")
            abort();
    }
    return 0;
}
