// The Sparkplug B side of the gateway's pure parts: its configuration, its payloads through
// the schema's protobuf-c code, and a primary host's state.
#include "config.h"
#include "payload.h"
#include "sparkplug_items.h"
#include "sparkplug_payload.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace gateway;

namespace {

const std::string kPlcs = "plcs: [{name: a, device: d, items: [MB1]}]\n";

} // namespace

TEST(GatewaySparkplugConfig, PayloadChoiceAndNodeDefaults)
{
    // Without a payload key nothing changes: JSON alone.
    ParseResult r = parseConfig("mqtt: {base: plant}\n" + kPlcs, false);
    ASSERT_TRUE(r.errors.empty());
    EXPECT_EQ(r.config.mqtt.payload, PayloadKind::Json);
    EXPECT_TRUE(jsonPayload(r.config.mqtt));
    EXPECT_FALSE(sparkplugPayload(r.config.mqtt));

    r = parseConfig("mqtt: {base: plant, payload: both}\nsparkplug: {group: G1, primary_host: SCADA}\n" + kPlcs, false);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    EXPECT_EQ(r.config.mqtt.payload, PayloadKind::Both);
    EXPECT_EQ(r.config.sparkplug.group, "G1");
    EXPECT_EQ(r.config.sparkplug.node, "plant"); // the base
    EXPECT_EQ(r.config.sparkplug.primaryHost, "SCADA");

    r = parseConfig("mqtt: {base: plant, payload: sparkplug}\nsparkplug: {group: G1, node: edge-7}\n" + kPlcs, false);
    ASSERT_TRUE(r.errors.empty());
    EXPECT_FALSE(jsonPayload(r.config.mqtt));
    EXPECT_EQ(r.config.sparkplug.node, "edge-7");

    // Given but not used: a warning, not an error.
    r = parseConfig("mqtt: {base: plant}\nsparkplug: {group: G1}\n" + kPlcs, false);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].line, 2);
}

TEST(GatewaySparkplugConfig, EachErrorNamesItsLine)
{
    struct Case {
        std::string text;
        int line;
        const char *says;
    } cases[] = {
        {"mqtt:\n  base: p\n  payload: xml\n" + kPlcs, 3, "not one of json|sparkplug|both"},
        {"mqtt:\n  base: p\n  payload: sparkplug\n" + kPlcs, 3, "needs a top-level sparkplug"},
        {"mqtt: {base: p, payload: both}\nsparkplug:\n  node: n\n" + kPlcs, 3, "group: missing"},
        {"mqtt: {base: p, payload: both}\nsparkplug:\n  group: a/b\n" + kPlcs, 3, "without / + #"},
        {"mqtt: {base: p, payload: both}\nsparkplug:\n  group: g\n  node: 'n+'\n" + kPlcs, 4, "without / + #"},
        {"mqtt: {base: p, payload: both}\nsparkplug:\n  group: g\n  primary_host: '#'\n" + kPlcs, 4, "without / + #"},
        {"mqtt: {base: p, payload: both}\nsparkplug:\n  group: g\n  colour: red\n" + kPlcs, 4, "unknown key 'colour'"},
        {"mqtt: {base: p/q, payload: both}\nsparkplug:\n  group: g\n" + kPlcs, 3, "give node"},
        {"mqtt: {base: p, payload: both, client_id: gw}\nsparkplug:\n  group: g\n  client_id: gw\n" + kPlcs, 4,
         "its own"},
    };
    for (const auto &c : cases) {
        const ParseResult r = parseConfig(c.text, false);
        ASSERT_FALSE(r.errors.empty()) << c.text;
        EXPECT_EQ(r.errors[0].line, c.line) << c.text << r.errors[0].message;
        EXPECT_NE(r.errors[0].message.find(c.says), std::string::npos) << r.errors[0].message;
    }
}

// Every type the gateway sends comes back as it went, signed ones through their 32-bit form.
TEST(GatewaySparkplugPayload, RoundTripOfEveryTypeAndQuality)
{
    spb::Payload p;
    p.timestamp = 1700000000123;
    p.seq = 255;
    const auto add = [&](const char *name, uint32_t type, int64_t i, double d, const char *s) {
        spb::Metric m;
        m.name = name;
        m.type = type;
        m.integer = i;
        m.real = d;
        m.text = s;
        m.timestamp = 1700000000001;
        p.metrics.push_back(m);
        return &p.metrics.back();
    };
    add("i16", spb::Int16, -2, 0, "");
    add("u16", spb::UInt16, 65535, 0, "");
    add("i32", spb::Int32, -100000, 0, "");
    add("u32", spb::UInt32, 4000000000, 0, "");
    add("bd", spb::Int64, 255, 0, "");
    add("f", spb::Float, 0, 0.125, "");
    add("b", spb::Boolean, 1, 0, "");
    add("s", spb::String, 0, 0, "KT 123.2")->quality = spb::kGood;
    add("null", spb::UInt16, 0, 0, "")->isNull = true;
    p.metrics.back().quality = spb::kBad;

    const auto back = spb::decode(spb::encode(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, p.timestamp);
    EXPECT_EQ(back->seq, 255u);
    ASSERT_EQ(back->metrics.size(), p.metrics.size());
    for (size_t i = 0; i < p.metrics.size(); ++i) {
        const auto &a = p.metrics[i];
        const auto &b = back->metrics[i];
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.type, a.type);
        EXPECT_EQ(b.isNull, a.isNull);
        EXPECT_EQ(b.timestamp, a.timestamp);
        EXPECT_EQ(b.quality, a.quality) << a.name;
        if (a.isNull)
            continue;
        EXPECT_EQ(b.integer, a.integer) << a.name;
        EXPECT_DOUBLE_EQ(b.real, a.real) << a.name;
        EXPECT_EQ(b.text, a.text) << a.name;
    }
    // A death certificate: no seq at all.
    spb::Payload death;
    death.timestamp = 1;
    EXPECT_FALSE(spb::decode(spb::encode(death))->seq);
    // Not the schema: refused, not crashed on.
    EXPECT_FALSE(spb::decode(std::string("\xff\xff\xff\xff\xff", 5)));
}

// Each format's metric: its type, the value its words give, and a command's value back to
// the words a write sends.
TEST(GatewaySparkplugItems, TypesValuesAndWritesOfEachFormat)
{
    struct Case {
        const char *item;
        std::vector<int> words; // as read
        uint32_t type;
        int64_t integer;
        double real;
        const char *text;
        spb::Metric command; // a host's DCMD metric for the item
        std::vector<int> written;
    };
    const auto cmd = [](uint32_t type, int64_t i, double d = 0, const char *s = "") {
        spb::Metric m;
        m.type = type;
        m.integer = i;
        m.real = d;
        m.text = s;
        return m;
    };
    const Case cases[] = {
        {"DB10.DW0", {4660}, spb::UInt16, 4660, 0, "", cmd(spb::UInt16, 1500), {1500}},
        {"{operand: DB10.DW0, format: hex}", {0xFFFF}, spb::UInt16, 65535, 0, "", cmd(spb::UInt16, 65535), {65535}},
        {"{operand: T5, format: s5}", {0x2123}, spb::String, 0, 0, "KT 123.2", cmd(spb::String, 0, 0, "KT 456.1"),
         {0x1456}},
        {"DB10.DW0:KF", {0xFFFE}, spb::Int16, -2, 0, "", cmd(spb::Int16, -3), {0xFFFD}},
        {"{operand: DB10.DW0, format: kh}", {0x1A2F}, spb::UInt16, 0x1A2F, 0, "", cmd(spb::UInt16, 7), {7}},
        {"{operand: Z3, format: kz}", {0x0045}, spb::UInt16, 45, 0, "", cmd(spb::UInt32, 46), {0x0046}},
        {"DB10.DD4", {0xFFFF, 0xFFFF}, spb::Int32, -1, 0, "", cmd(spb::Int32, -100000), {0xFFFE, 0x7960}},
        {"{operand: DB10.DD4, format: dw32}", {0x0001, 0x0000}, spb::UInt32, 65536, 0, "", cmd(spb::UInt32, 65537),
         {1, 1}},
        {"DB10.DD4:KG", {0x0040, 0x0000}, spb::Float, 0, 0.5, "", cmd(spb::Float, 0, 0.5), {0x0040, 0x0000}},
        {"M7.3", {0x08}, spb::Boolean, 1, 0, "", cmd(spb::Boolean, 0), {0}},
        {"DB10.DW0:KC2", {0x4142}, spb::String, 0, 0, "AB", cmd(spb::String, 0, 0, "CD"), {0x4344}},
        {"{operand: DB10.DW2, scale: {raw: [0, 27648], value: [0.0, 100.0]}}", {13824}, spb::Float, 0, 50.0, "",
         cmd(spb::Double, 0, 25.0), {6912}},
    };
    for (const auto &c : cases) {
        const ParseResult r =
            parseConfig("mqtt: {base: p}\nplcs:\n  - name: a\n    device: d\n    items:\n      - " + std::string(c.item) + "\n",
                        false);
        ASSERT_TRUE(r.errors.empty()) << c.item << ": " << r.errors[0].message;
        const ItemConfig &item = r.config.plcs[0].items[0];
        EXPECT_EQ(metricType(item), c.type) << c.item;
        spb::Metric m;
        setMetricValue(item, c.words, m);
        EXPECT_EQ(m.type, c.type) << c.item;
        EXPECT_FALSE(m.isNull) << c.item;
        if (c.type == spb::String)
            EXPECT_EQ(m.text, c.text) << c.item;
        else if (c.type == spb::Float)
            EXPECT_NEAR(m.real, c.real, 1e-6) << c.item;
        else
            EXPECT_EQ(m.integer, c.integer) << c.item;
        // And through the schema: what a host decodes.
        spb::Payload p;
        p.metrics.push_back(m);
        const auto back = spb::decode(spb::encode(p));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->metrics[0].integer, m.integer) << c.item;

        std::string why;
        const auto request = writeRequest(item, c.command, why);
        ASSERT_TRUE(request) << c.item << ": " << why;
        const SetRequest set = parseSetPayload(*request, item);
        ASSERT_TRUE(set.ok) << c.item << ": " << *request << ": " << set.error;
        EXPECT_EQ(set.words, c.written) << c.item << ": " << *request;
    }
    // Refused: no value, a value the item does not take, a type no item has.
    const ParseResult r = parseConfig("mqtt: {base: p}\nplcs: [{name: a, device: d, items: [DB10.DW0:KF]}]\n", false);
    const ItemConfig &kf = r.config.plcs[0].items[0];
    std::string why;
    spb::Metric null = cmd(spb::Int16, 0);
    null.isNull = true;
    EXPECT_FALSE(writeRequest(kf, null, why));
    EXPECT_FALSE(parseSetPayload(*writeRequest(kf, cmd(spb::Int32, 40000), why), kf).ok);
    EXPECT_FALSE(parseSetPayload(*writeRequest(kf, cmd(spb::Float, 0, 1.5), why), kf).ok);
    EXPECT_FALSE(writeRequest(kf, cmd(17 /* Bytes */, 0), why));
    EXPECT_FALSE(writeRequest(kf, cmd(spb::Float, 0, std::nan("")), why));
}

TEST(GatewaySparkplugPayload, PrimaryHostState)
{
    const auto s = spb::parseHostState(R"({"online" : true, "timestamp": 1700000000999})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->online);
    EXPECT_EQ(s->timestamp, 1700000000999u);
    EXPECT_FALSE(spb::parseHostState(R"({"timestamp":1,"online":false})")->online);
    for (const char *bad : {"ONLINE", "", "{}", R"({"online": "yes", "timestamp": 1})", R"({"online": true})",
                            R"({"online": true, "timestamp": -1})", R"({"online": true, "timestamp": 12x})"})
        EXPECT_FALSE(spb::parseHostState(bad)) << bad;
}
