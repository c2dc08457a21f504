// s5gateway items in the S5 data formats, end to end: each publishes the JSON type of its
// format, and a request in each reaches the PLC's words exactly (a two-word value in one
// SEND); items taken from a symbol table.
#include "gateway_fixture.h"

using namespace std::chrono_literals;
using namespace gwtest;
using s5sim::Area;

namespace {

std::string typedConfig(int port, const std::string &device, const std::string &symbols)
{
    return "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
           "\n  base: plant\n  client_id: gw-plant\nsymbols: " + symbols +
           "\nplcs:\n  - name: p\n    device: " + device +
           "\n    cycle_ms: 100\n    timeout_ms: 200\n    attempts: 1\n    reset_ms: 200\n    items:\n"
           "      - {name: level, operand: DB10.DD4:KG, writable: true, unit: m3}\n"
           "      - {name: count, operand: DB10.DD6, writable: true}\n"
           "      - {name: total, operand: DB10.DD8, format: dw32, writable: true}\n"
           "      - {name: label, operand: DB10.DW10, format: kc, length: 6, writable: true}\n"
           "      - {name: offset, operand: MW10:KF, writable: true}\n"
           "      - {name: motor, operand: M7.3, writable: true}\n"
           "      - {name: pair, operand: DB10.DW13, format: ky, writable: true}\n"
           "      - {name: delay, operand: T5, format: kt, writable: true}\n"
           "      - {name: temp, operand: DB10.DW14, scale: {raw: [0, 27648], value: [0, 100]}, writable: true}\n"
           "      - Pump_speed\n";
}

} // namespace

TEST_F(Gateway, EveryFormatPublishesItsTypeAndWritesItsWords)
{
    sim->setWords(10, 4, {0x0464, 0x0000, 0xFFFE, 0x7960, 0xEE6B, 0x2800, 0x4142, 0x4344, 0x4546});
    sim->setWord(Area::M, 0, 10, 0xFFFE); // MW10: KF -2
    sim->setByte(Area::M, 7, 0xF7);       // M7.3 off, the other bits on
    sim->setWords(10, 13, {0x0CFF, 13824, 0x8000, 0x0000});
    sim->setWord(Area::T, 0, 5, 0x2123);
    writeFile(dir + "/plant.seq", "; symbols\nDB10.DD16:KG\tPump_speed\trpm\n");
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Process &gw = startGatewayWith("plant", typedConfig(broker->port(), pty, "plant.seq"));
    Client c(broker->port());
    const struct {
        const char *item;
        const char *value;
    } published[] = {
        {"level", R"("value": 12.5, "quality": "good", "error": 0, "ts": ")"},
        {"count", R"("value": -100000, )"},
        {"total", R"("value": 4000000000, )"},
        {"label", R"("value": "ABCDEF", )"},
        {"offset", R"("value": -2, )"},
        {"motor", R"("value": false, )"},
        {"pair", R"("value": "12,255", )"},
        {"delay", R"("value": 123, )"},
        {"temp", R"("value": 50, )"},
        {"Pump_speed", R"("value": 0, )"},
    };
    for (const auto &p : published)
        EXPECT_TRUE(c.waitFor(std::string("plant/p/") + p.item, p.value)) << p.item;
    EXPECT_TRUE(c.waitFor("plant/p/level", R"("unit": "m3"})"));

    const struct {
        const char *item;
        const char *request;
        Area area;
        int at;                       // first word (DB10), byte (M) or timer
        std::vector<uint16_t> words; // what the PLC holds afterwards
        const char *republished;
    } writes[] = {
        {"level", R"({"value": -1.5e3, "id": 1})", Area::DB, 4, {0x0BA2, 0x4000}, R"("value": -1500,)"},
        {"count", R"({"value": 2147483647, "id": 2})", Area::DB, 6, {0x7FFF, 0xFFFF}, R"("value": 2147483647,)"},
        {"total", "4294967295", Area::DB, 8, {0xFFFF, 0xFFFF}, R"("value": 4294967295,)"},
        {"label", R"({"value": "Öl 1", "id": 4})", Area::DB, 10, {0xD66C, 0x2031, 0x2020}, R"("value": "Öl 1  ",)"},
        {"offset", R"({"value": "KF -32768", "id": 5})", Area::M, 10, {0x8000}, R"("value": -32768,)"},
        {"pair", R"({"value": "KY 1,2", "id": 6})", Area::DB, 13, {0x0102}, R"("value": "1,2",)"},
        {"delay", R"({"value": "KT 010.3", "id": 7})", Area::T, 5, {0x3010}, R"("value": 100,)"},
        {"temp", R"({"value": 25.0, "id": 8})", Area::DB, 14, {6912}, R"("value": 25,)"},
    };
    for (const auto &w : writes) {
        c.publish(std::string("plant/p/") + w.item + "/set", w.request);
        ASSERT_TRUE(c.waitFor(std::string("plant/p/") + w.item + "/set/result", R"("ok": true)")) << w.item;
        for (size_t k = 0; k < w.words.size(); ++k)
            EXPECT_EQ(sim->word(w.area, w.area == Area::DB ? 10 : 0, w.at + static_cast<int>(k * (w.area == Area::M ? 2 : 1))),
                      w.words[k])
                << w.item << " word " << k;
        EXPECT_TRUE(c.waitFor(std::string("plant/p/") + w.item, w.republished)) << w.item;
    }
    // A two-word value goes out in one SEND of both words.
    bool both = false;
    for (const auto &j : sim->jobs())
        both = both || (j.command == 'A' && j.db == 10 && j.start == 4 && j.payload.size() == 4 && j.payload[0] == 0x0B &&
                        j.payload[1] == 0xA2 && j.payload[2] == 0x40 && j.payload[3] == 0x00);
    EXPECT_TRUE(both);

    // A bit: its byte as read with the bit changed, the others kept.
    c.publish("plant/p/motor/set", R"({"value": true, "id": "m"})");
    ASSERT_TRUE(c.waitFor("plant/p/motor/set/result", R"({"id": "m", "ok": true)"));
    EXPECT_EQ(sim->byte(Area::M, 7), 0xFF);
    EXPECT_TRUE(c.waitFor("plant/p/motor", R"("value": true,)"));

    // Out of range: refused with the range, nothing written.
    c.publish("plant/p/offset/set", R"({"value": 40000, "id": "r"})");
    EXPECT_TRUE(c.waitFor("plant/p/offset/set/result", R"({"id": "r", "ok": false, "error": -1, "text": "KF takes)"));
    c.publish("plant/p/temp/set", R"({"value": 300, "id": "t"})");
    EXPECT_TRUE(c.waitFor("plant/p/temp/set/result", R"({"id": "t", "ok": false)"));
    EXPECT_EQ(sim->word(Area::M, 0, 10), 0x8000);
    EXPECT_EQ(sim->word(Area::DB, 10, 14), 6912);
    EXPECT_EQ(gw.stop(), 0);
}
