// The Sparkplug B side of the gateway's pure parts: its configuration, its payloads through
// the schema's protobuf-c code, and a primary host's state.
#include "config.h"
#include "sparkplug_payload.h"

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

TEST(GatewaySparkplugPayload, CommandValuesAsWriteText)
{
    spb::Metric m;
    m.type = spb::UInt16;
    m.integer = 1500;
    EXPECT_EQ(spb::valueText(m), "1500");
    m.type = spb::Int16;
    m.integer = -3;
    EXPECT_EQ(spb::valueText(m), "-3");
    m.type = spb::Boolean;
    m.integer = 1;
    EXPECT_EQ(spb::valueText(m), "1");
    m.type = spb::String;
    m.text = "KT 123.2";
    EXPECT_EQ(spb::valueText(m), "KT 123.2");
    m.type = spb::Float;
    m.real = 12.0;
    EXPECT_EQ(spb::valueText(m), "12");
    m.real = 12.5; // no whole number: no word takes it
    EXPECT_FALSE(spb::valueText(m));
    m.isNull = true;
    EXPECT_FALSE(spb::valueText(m));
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
