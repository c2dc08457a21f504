// The gateway's configuration and payload parsers: pure functions, so every case is a line
// of a table.
#include "config.h"
#include "payload.h"

#include <sondrik.h>

#include <gtest/gtest.h>

using namespace gateway;

namespace {

const char *const kGood = R"(mqtt:
  host: localhost
  port: 8883
  client_id: gw1
  username: gw
  password_file: /etc/sondrik/pw
  base: plant/hall1
  tls: {ca_file: /etc/ssl/ca.pem}
plcs:
  - name: press1
    device: tcp://127.0.0.1:4001
    baud: 19200
    parity: odd
    stop_bits: 2
    block_check: false
    timeout_ms: 300
    attempts: 3
    cycle_ms: 250
    items:
      - DB10.DW0
      - {name: speed, operand: db10.dw1, writable: true}
      - {name: preset, operand: T5, format: s5}
      - {operand: MB7, format: hex}
  - name: press-2
    device: /dev/ttyUSB1
    items: [EW4]
)";

} // namespace

TEST(GatewayConfig, AGoodFileGivesEveryField)
{
    const ParseResult r = parseConfig(kGood, false);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].line << ": " << r.errors[0].message;
    const Config &c = r.config;
    EXPECT_EQ(c.mqtt.host, "localhost");
    EXPECT_EQ(c.mqtt.port, 8883);
    EXPECT_EQ(c.mqtt.clientId, "gw1");
    EXPECT_EQ(c.mqtt.passwordFile, "/etc/sondrik/pw");
    EXPECT_EQ(c.mqtt.base, "plant/hall1");
    ASSERT_TRUE(c.mqtt.tls);
    EXPECT_EQ(c.mqtt.tls->caFile, "/etc/ssl/ca.pem");
    ASSERT_EQ(c.plcs.size(), 2u);
    const PlcConfig &p = c.plcs[0];
    EXPECT_EQ(p.device, "tcp://127.0.0.1:4001");
    EXPECT_EQ(p.baud, 19200u);
    EXPECT_EQ(p.parity, 1);
    EXPECT_EQ(p.stopBits, 2);
    EXPECT_FALSE(p.blockCheck);
    EXPECT_EQ(p.timeoutMs, 300);
    EXPECT_EQ(p.attempts, 3);
    EXPECT_EQ(p.cycleMs, 250);
    ASSERT_EQ(p.items.size(), 4u);
    EXPECT_EQ(p.items[0].name, "DB10.DW0");
    EXPECT_EQ(p.items[1].name, "speed");
    EXPECT_EQ(p.items[1].db, 10);
    EXPECT_EQ(p.items[1].address, 1);
    EXPECT_TRUE(p.items[1].writable);
    EXPECT_EQ(p.items[2].type, RK512_AREA_T);
    EXPECT_EQ(p.items[2].format, ValueFormat::S5);
    EXPECT_EQ(p.items[3].name, "MB7"); // named by its operand
    EXPECT_EQ(p.items[3].format, ValueFormat::Hex);
    EXPECT_EQ(c.plcs[1].items[0].type, RK512_AREA_EW);
    EXPECT_EQ(c.plcs[1].parity, 2); // defaults: 9600 8E1, 500 ms
    EXPECT_EQ(c.plcs[1].cycleMs, 500);
}

// Each bad file gives its error on its line.
TEST(GatewayConfig, EachErrorNamesItsLine)
{
    const std::string head = "mqtt:\n  base: plant\nplcs:\n  - name: p1\n    device: /dev/x\n    items:\n";
    struct Case {
        std::string text;
        int line;
        const char *says;
    } cases[] = {
        {"mqtt: {base: plant\n", 2, "not valid YAML"}, // found at the end
        {"mqtt:\n  base: plant\n  colour: red\nplcs: [{name: a, device: d, items: [MB1]}]\n", 3, "unknown key 'colour'"},
        {"mqtt:\n  base: plant\n  port: 70000\nplcs: [{name: a, device: d, items: [MB1]}]\n", 3, "port: 70000 is outside"},
        {"mqtt:\n  port: 1883\nplcs: [{name: a, device: d, items: [MB1]}]\n", 2, "base: missing"},
        {"mqtt:\n  base: plant/#\nplcs: [{name: a, device: d, items: [MB1]}]\n", 2, "must not hold + or #"},
        {"mqtt:\n  base: p\n  password: x\nplcs: [{name: a, device: d, items: [MB1]}]\n", 2, "needs a username"},
        {head + "      - DB10.DX0\n", 7, "not an S5 operand"},
        {head + "      - DB300.DW0\n", 7, "above 255"},
        {head + "      - MB1\n      - {name: MB1, operand: MB2}\n", 8, "given twice"},
        {head + "      - {name: 'a b', operand: MB2}\n", 7, "must be 1 to 64"},
        {head + "      - {operand: MB2, format: s5}\n", 7, "s5 is for timers"},
        {head + "      - {operand: MB2, format: oct}\n", 7, "not one of dec|hex|s5"},
        {head + "      - {operand: MB2, writable: maybe}\n", 7, "expected true or false"},
        {head + "      - {operand: MB2, colour: red}\n", 7, "unknown key 'colour'"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    parity: even\n    baud: fast\n    items: [MB1]\n", 6,
         "baud: expected a whole number"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    stop_bits: 3\n    items: [MB1]\n", 5, "stop_bits"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    cycle_ms: 0\n    items: [MB1]\n", 5, "cycle_ms: 0"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    telegram_data_limit: 7\n    items: [MB1]\n", 5,
         "must be even"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    items: [MB1]\n", 3, "device: missing"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: []\n", 5, "items: expected a non-empty list"},
        {"mqtt: {base: p}\nplcs:\n  - {name: a, device: d, items: [MB1]}\n  - {name: a, device: e, items: [MB1]}\n", 4,
         "PLC 'a' given twice"},
        {"mqtt: {base: p}\nplcs:\n  - {name: a/b, device: d, items: [MB1]}\n", 3, "must be 1 to 64"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: [MB1]\n    served_blocks:\n"
         "      - {db: 20, words: 64, access: rw}\n",
         6, "served_blocks: not supported by this library"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: [MB1]\n    served_blocks:\n"
         "      - {db: 20, words: 4096}\n",
         7, "words: 4096 is outside"},
        {"mqtt: {base: p}\n", 1, "plcs: expected a non-empty list"},
        {"- just\n- a list\n", 0, "expected a mapping"},
        // The gateway's own topics: no item nor PLC takes them.
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: [{name: status, operand: MB1}]\n", 5,
         "'status' is a topic of the gateway's own"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: [{name: stats, operand: MB1}]\n", 5,
         "'stats' is a topic"},
        {"mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: [{name: served, operand: MB1}]\n", 5,
         "'served' is a topic"},
        {"mqtt: {base: p}\nplcs:\n  - {name: status, device: d, items: [MB1]}\n", 3, "'status' is a topic"},
        {"mqtt: {base: p}\nplcs:\n  - {name: set, device: d, items: [MB1]}\n", 3, "'set' is a topic"},
        {"mqtt: {base: p, status_topic: p/+}\nplcs: [{name: a, device: d, items: [MB1]}]\n", 1,
         "status_topic: 'p/+' must not hold"},
        // S5 data formats, scales and symbols.
        {head + "      - {operand: DB10.DW0, format: kc}\n", 7, "kc needs length"},
        {head + "      - {operand: MB2, format: kg}\n", 7, "kg is not for MB2"},
        {head + "      - {operand: T1, format: dd}\n", 7, "dd is not for T1"},
        {head + "      - {operand: DB10.DD4:KG, format: dd}\n", 7, "differs from the operand's KG"},
        {head + "      - {operand: M7.3, format: hex}\n", 7, "M7.3 is a bit"},
        {head + "      - {operand: DB10.DW0, length: 4}\n", 7, "length: only with format: kc"},
        {head + "      - DB10.DD4:XY\n", 7, "unknown format"},
        {head + "      - M7.8\n", 7, "not an S5 operand"},
        {head + "      - {operand: DB10.DW0:KC4, scale: {raw: [0, 10], value: [0, 1]}}\n", 7, "scale: only for numbers"},
        {head + "      - {operand: DB10.DW0, scale: {raw: [5, 5], value: [0, 1]}}\n", 7, "the two ends must differ"},
        {head + "      - {operand: DB10.DW0, scale: {raw: [0, x], value: [0, 1]}}\n", 7, "'x' is not a number"},
        {head + "      - {operand: DB10.DW0, scale: {raw: [0, 10]}}\n", 7, "value: missing"},
        {head + "      - Tank_level\n", 7, "nor is there a symbol table"},
        {head + "      - {symbol: Tank_level}\n", 7, "needs a symbol table"},
        {head + "      - {operand: MB1, symbol: Tank_level}\n", 7, "not both"},
    };
    for (const auto &c : cases) {
        const ParseResult r = parseConfig(c.text, false);
        ASSERT_FALSE(r.errors.empty()) << c.text;
        bool found = false;
        for (const auto &e : r.errors)
            found = found || (e.line == c.line && e.message.find(c.says) != std::string::npos);
        EXPECT_TRUE(found) << c.text << "\nwanted line " << c.line << ": " << c.says << "\ngot line "
                           << r.errors[0].line << ": " << r.errors[0].message;
    }
}

// What the file leaves out: the gateway's status topic under its base, the system's trust
// store for TLS; a device given to two PLCs is valid but warned of.
TEST(GatewayConfig, DefaultsAndWarnings)
{
    const ParseResult r = parseConfig("mqtt:\n  base: plant\n  tls: {}\nplcs:\n  - {name: a, device: /dev/ttyS0, items: [MB1]}\n"
                                      "  - {name: b, device: /dev/ttyS0, items: [MB1]}\n",
                                      false);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    EXPECT_EQ(r.config.mqtt.statusTopic, "plant/status");
    EXPECT_TRUE(r.config.mqtt.clientId.empty()) << "the program names it after its host";
    ASSERT_TRUE(r.config.mqtt.tls);
    EXPECT_TRUE(r.config.mqtt.tls->caFile.empty());
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].line, 6);
    EXPECT_EQ(r.warnings[0].message, "device: /dev/ttyS0 is PLC 'a' as well");
    EXPECT_EQ(defaultClientId("hmi-7", "plant"), "s5gw-hmi-7-plant");
}

TEST(GatewayConfig, ServedBlocksWhenTheLibraryHasThem)
{
    const std::string text = "mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items: [MB1]\n"
                             "    served_blocks:\n      - {db: 20, words: 64, access: r}\n";
    const ParseResult r = parseConfig(text, true);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    ASSERT_EQ(r.config.plcs[0].servedBlocks.size(), 1u);
    EXPECT_TRUE(r.config.plcs[0].servedBlocks[0].read);
    EXPECT_FALSE(r.config.plcs[0].servedBlocks[0].write);
}

TEST(GatewayPayload, WriteRequests)
{
    ItemConfig word;
    word.type = RK512_AREA_DW;
    ItemConfig byte;
    byte.type = RK512_AREA_MB;
    ItemConfig timer;
    timer.type = RK512_AREA_T;
    ItemConfig counter;
    counter.type = RK512_AREA_Z;
    struct Case {
        const ItemConfig &item;
        const char *payload;
        bool ok;
        int value;
        const char *id;
    } cases[] = {
        {word, "4660", true, 4660, "null"},
        {word, " 0x1234 \n", true, 0x1234, "null"},
        {word, "-1", true, 0xFFFF, "null"},
        {word, "65536", false, 0, "null"},
        {word, "12abc", false, 0, "null"},
        {word, "", false, 0, "null"},
        {word, "0x", false, 0, "null"},
        {word, "0x-5", false, 0, "null"},
        {byte, "255", true, 255, "null"},
        {byte, "256", false, 0, "null"},
        {timer, "KT 123.2", true, 0x2123, "null"},
        {timer, "kt999.3", true, 0x3999, "null"},
        {timer, "12.1", true, 0x1012, "null"},
        {timer, "KT 1000.0", false, 0, "null"},
        {timer, "KT 12.4", false, 0, "null"},
        {counter, "KZ 45", true, 0x045, "null"},
        {word, "KZ 45", false, 0, "null"},
        {word, R"({"value": 77, "id": "w1"})", true, 77, R"("w1")"},
        {word, R"({"id": 12, "value": "0x10"})", true, 16, "12"},
        {timer, R"({"value": "KT 5.1", "id": "a\"b"})", true, 0x1005, R"("a\"b")"},
        {word, R"({"value": 1, "id": "x", "extra": true})", true, 1, R"("x")"},
        {word, R"({"id": "n"})", false, 0, R"("n")"},
        {word, R"({"value": true})", false, 0, "null"},
        {word, R"({"value": 1, "value": 2})", false, 0, "null"},
        {word, R"({"value": 1,})", false, 0, "null"},
        {word, R"({"value": 1} x)", false, 0, "null"},
        {word, R"({"value": {"a": 1}})", false, 0, "null"},
        {word, R"({"value": 1, "id": "\u0041"})", true, 1, R"("A")"},
        {word, R"({"value": 1, "id": "a\\b"})", true, 1, R"("a\\b")"},
        {word, R"({"value": 1, "id": "\\\"\/\b\f\n\r\t\u001f"})", true, 1, R"("\\\"/\u0008\u000c\n\r\t\u001f")"},
        {word, R"({"value": "x", "id": "q\\"})", false, 0, R"("q\\")"},
    };
    for (const auto &c : cases) {
        const SetRequest r = parseSetPayload(c.payload, c.item);
        EXPECT_EQ(r.ok, c.ok) << c.payload << ": " << r.error;
        if (c.ok) {
            EXPECT_EQ(r.value, c.value) << c.payload;
        }
        EXPECT_EQ(r.id, c.id) << c.payload;
        EXPECT_EQ(r.ok, r.error.empty()) << c.payload;
    }
}

// Writes of a served block's words: a comma list from word 0, or JSON with values, start
// and id; every word -32768..65535; the id comes back even when the rest is refused.
TEST(GatewayPayload, ServedBlockWrites)
{
    struct Case {
        const char *payload;
        bool ok;
        int start;
        std::vector<int> values;
        const char *id;
    } cases[] = {
        {"100,200,0x12C,-1", true, 0, {100, 200, 300, -1}, "null"},
        {" 7 ", true, 0, {7}, "null"},
        {"1,,2", false, 0, {}, "null"},
        {"", false, 0, {}, "null"},
        {"65536", false, 0, {}, "null"},
        {"-32769", false, 0, {}, "null"},
        {R"({"values": [100, 200], "start": 2, "id": "r1"})", true, 2, {100, 200}, R"("r1")"},
        {R"({"id": 5, "values": ["0x10", 65535]})", true, 0, {16, 65535}, "5"},
        {R"({"values": [], "id": "e"})", false, 0, {}, R"("e")"},
        {R"({"values": [1, "x"], "id": "x"})", false, 0, {}, R"("x")"},
        {R"({"values": [1], "start": -1, "id": "s"})", false, 0, {}, R"("s")"},
        {R"({"values": [1], "start": 2048})", false, 0, {}, "null"},
        {R"({"values": [1], "start": "2"})", false, 0, {}, "null"},
        {R"({"id": "n"})", false, 0, {}, R"("n")"},
        {R"({"values": 1})", false, 0, {}, "null"},
        {R"({"values": [1, [2]]})", false, 0, {}, "null"},
        {R"({"values": [1], "values": [2]})", false, 0, {}, "null"},
        {R"({"values": [1})", false, 0, {}, "null"},
    };
    for (const auto &c : cases) {
        const ServedSetRequest r = parseServedSetPayload(c.payload);
        EXPECT_EQ(r.ok, c.ok) << c.payload << ": " << r.error;
        if (c.ok) {
            EXPECT_EQ(r.start, c.start) << c.payload;
            EXPECT_EQ(r.values, c.values) << c.payload;
        }
        EXPECT_EQ(r.id, c.id) << c.payload;
        EXPECT_EQ(r.ok, r.error.empty()) << c.payload;
    }
    // The item requests keep refusing an array as malformed.
    ItemConfig word;
    EXPECT_EQ(parseSetPayload(R"({"value": [1]})", word).error, "malformed JSON request");
}

// Both bounds of a word item and of a byte item, in every format: a word takes -32768..65535
// (signed or unsigned), a byte -128..255; one past either end is refused.
TEST(GatewayPayload, BoundsOfWordAndByteItemsInEveryFormat)
{
    struct Case {
        short type;
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {RK512_AREA_DW, "-32768", true, 0x8000},
        {RK512_AREA_DW, "-32769", false, 0},
        {RK512_AREA_DW, "65535", true, 0xFFFF},
        {RK512_AREA_DW, "65536", false, 0},
        {RK512_AREA_DW, "0xFFFF", true, 0xFFFF},
        {RK512_AREA_DW, "0x10000", false, 0},
        {RK512_AREA_EW, "-32768", true, 0x8000},
        {RK512_AREA_EW, "-32769", false, 0},
        {RK512_AREA_T, "-32768", true, 0x8000},
        {RK512_AREA_T, "65536", false, 0},
        {RK512_AREA_Z, "-32769", false, 0},
        {RK512_AREA_Z, "65535", true, 0xFFFF},
        {RK512_AREA_MB, "-128", true, 0x80},
        {RK512_AREA_MB, "-129", false, 0},
        {RK512_AREA_MB, "255", true, 0xFF},
        {RK512_AREA_MB, "256", false, 0},
        {RK512_AREA_MB, "0x100", false, 0},
    };
    for (const ValueFormat format : {ValueFormat::Dec, ValueFormat::Hex, ValueFormat::S5}) {
        for (const auto &c : cases) {
            ItemConfig item;
            item.type = c.type;
            item.format = format;
            for (const std::string &payload : {std::string(c.text), R"({"value": )" + std::string(c.text) + "}"}) {
                const SetRequest r = parseSetPayload(payload, item);
                EXPECT_EQ(r.ok, c.ok) << payload << " format " << static_cast<int>(format) << " type " << c.type;
                if (c.ok)
                    EXPECT_EQ(r.value, c.value) << payload << " format " << static_cast<int>(format);
                else
                    EXPECT_NE(r.error.find("outside"), std::string::npos) << payload << ": " << r.error;
            }
        }
    }
}

TEST(GatewayPayload, ItemStatesAndResults)
{
    ItemConfig timer;
    timer.type = RK512_AREA_T;
    timer.format = ValueFormat::S5;
    EXPECT_EQ(itemStateJson(true, {0x2123}, 0, timer, "T"),
              R"({"value": "KT 123.2", "quality": "good", "error": 0, "ts": "T"})");
    ItemConfig hex;
    hex.type = RK512_AREA_MB;
    hex.format = ValueFormat::Hex;
    EXPECT_EQ(formatValue(0x0A, hex), R"("0x0A")");
    ItemConfig dec;
    EXPECT_EQ(itemStateJson(false, {5}, 2, dec, "T"), R"({"value": null, "quality": "bad", "error": 2, "ts": "T"})");
    EXPECT_EQ(setResultJson(R"("w1")", false, 3510, "a \"b\"\n"),
              R"({"id": "w1", "ok": false, "error": 3510, "text": "a \"b\"\n"})");
    EXPECT_EQ(isoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797328800123LL))),
              "2026-12-15T10:00:00.123Z");
}
