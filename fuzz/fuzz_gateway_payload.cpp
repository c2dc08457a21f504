// Fuzz target: the gateway's parsing of a write request from MQTT, and the JSON it makes.
//
// The first byte picks the item (its area and value format); the rest is the payload. A
// request that is taken holds a value within the item's width, which the item's own format
// gives back unchanged (dec and hex); every id and text the gateway would publish is JSON
// without raw control characters. With the first byte's top bit the item has an S5 data
// format instead: a request taken gives the format's words, whose JSON value, sent back,
// gives the same words (a KT the same time).
#include "item_value.h"
#include "payload.h"

#include <sondrik.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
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

struct Typed {
    short type;
    int format;
    int length;
    bool scaled;
};
constexpr Typed kTyped[] = {
    {RK512_AREA_DW, RK512_FORMAT_KF, 0, false}, {RK512_AREA_DW, RK512_FORMAT_KH, 0, false},
    {RK512_AREA_DW, RK512_FORMAT_KY, 0, false}, {RK512_AREA_DW, RK512_FORMAT_KM, 0, false},
    {RK512_AREA_DW, RK512_FORMAT_KC, 5, false}, {RK512_AREA_T, RK512_FORMAT_KT, 0, false},
    {RK512_AREA_Z, RK512_FORMAT_KZ, 0, false},  {RK512_AREA_DW, RK512_FORMAT_KG, 0, false},
    {RK512_AREA_DW, RK512_FORMAT_DD, 0, false}, {RK512_AREA_MW, RK512_FORMAT_DW32, 0, false},
    {RK512_AREA_MB, RK512_FORMAT_BIT, 3, false}, {RK512_AREA_DW, RK512_FORMAT_BIT, 15, false},
    {RK512_AREA_DW, RK512_FORMAT_KF, 0, true},  {RK512_AREA_DW, RK512_FORMAT_KG, 0, true},
    {RK512_AREA_DW, RK512_FORMAT_NONE, 0, true}, {RK512_AREA_DW, RK512_FORMAT_DD, 0, true},
};

int typedInput(uint8_t pick, std::string_view payload)
{
    const Typed &t = kTyped[pick % (sizeof kTyped / sizeof kTyped[0])];
    ItemConfig item;
    item.name = "item";
    item.type = t.type;
    item.s5Format = t.format;
    item.s5Length = t.length;
    item.writable = true;
    if (t.scaled)
        item.scale = Scale{0, 27648, -50, 150};
    const SetRequest r = parseSetPayload(payload, item);
    CheckId(r.id);
    CheckJsonText(setResultJson(r.id, r.ok, r.ok ? 0 : 1, r.error));
    if (!r.ok) {
        if (r.error.empty())
            abort();
        return 0;
    }
    if (static_cast<int>(r.words.size()) != itemWords(item))
        abort();
    for (const int w : r.words)
        if (w < 0 || w > 0xFFFF || (t.format == RK512_FORMAT_BIT && w > 1))
            abort();
    std::vector<int> words = r.words;
    if (t.format == RK512_FORMAT_BIT) // the bit within its byte or word, as the worker does it
        words[0] = words[0] << t.length;
    const std::string json = valueJson(item, words);
    CheckJsonText(itemStateJson(true, words, 0, item, "2026-01-01T00:00:00Z"));
    valueText(item, words);
    if (json == "null")
        abort();
    if (!t.scaled) {
        // The same value back (a KT may come back in another time base: 61 s as 610 x 0.1 s).
        const SetRequest back = parseSetPayload("{\"value\": " + json + ", \"id\": 7}", item);
        if (!back.ok || back.id != "7")
            abort();
        std::vector<int> again = back.words;
        if (t.format == RK512_FORMAT_BIT)
            again[0] = again[0] << t.length;
        if (valueJson(item, again) != json || (t.format != RK512_FORMAT_KT && back.words != r.words))
            abort();
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 0x80)
        return typedInput(static_cast<uint8_t>(data[0] & 0x7F), std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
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
    CheckJsonText(itemStateJson(true, {r.value}, 0, item, "2026-01-01T00:00:00Z"));
    if (item.format != ValueFormat::S5) {
        const SetRequest back = parseSetPayload("{\"value\": " + shown + ", \"id\": 7}", item);
        if (!back.ok || back.value != r.value || back.id != "7")
            abort();
    }
    return 0;
}
