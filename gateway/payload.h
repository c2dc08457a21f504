#pragma once
// What travels on the topics: item states, write requests and write results as JSON text.
// Pure functions, no MQTT.
#include "config.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct SetRequest {
    bool ok = false;
    int value = 0;          // the word or byte to write, masked to the item's width
    std::vector<int> words; // every word to write (a bit: its new state, 0 or 1)
    std::string id = "null"; // the request's id as JSON (a string or a number), "null" when none
    std::string error;       // why the payload was refused, when !ok
};

// A write request: a number ("4660", "-1"), hex ("0x1234"), KT text for timers ("KT 123.2",
// "123.2"), KZ text for counters ("KZ 45"), or a JSON object {"value": <any of these, or a
// JSON number>, "id": "..."}. An item with an S5 data format takes what its format takes
// (item_value.h): 12.5, "KG +0.1250000+02", "text", true.
SetRequest parseSetPayload(std::string_view payload, const ItemConfig &item);

// A write of a served block's words (<plc>/served/DB<n>/set): words separated by commas
// ("100,200,0x12C", from word 0), or a JSON object {"values": [100, 200, "0x12C"],
// "start": 2, "id": "..."} (start 0 when left out). Each word -32768..65535.
struct ServedSetRequest {
    bool ok = false;
    int start = 0;
    std::vector<int> values;
    std::string id = "null";
    std::string error;
};
ServedSetRequest parseServedSetPayload(std::string_view payload);

// The value as JSON in the item's format: dec a number, hex "0x1234", s5 "KT 123.2" / "KZ 45".
std::string formatValue(int value, const ItemConfig &item);

std::string jsonString(std::string_view);
std::string isoTime(std::chrono::system_clock::time_point);

// {"value": ..., "quality": "good"|"bad", "error": n, "ts": "..."}; value null when bad; ts
// null when empty.
// An item with a unit carries it as "unit".
std::string itemStateJson(bool good, const std::vector<int> &words, int error, const ItemConfig &item,
                          const std::string &ts);
// {"id": ..., "ok": ..., "error": n, "text": "..."}
std::string setResultJson(const std::string &id, bool ok, int error, const std::string &text);

} // namespace gateway
