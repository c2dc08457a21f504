// Items in the S5 data formats: how the configuration names them, the JSON value their words
// give, the words a request gives, and items taken from a symbol table.
#include "config.h"
#include "item_value.h"
#include "payload.h"

#include <sondrik.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace gateway;

namespace {

const std::string kHead = "mqtt: {base: plant}\nplcs:\n  - name: p1\n    device: /dev/x\n    items:\n";

ItemConfig onlyItem(const std::string &itemLine, const SymbolLookup &lookup = {}, const std::string &extra = "")
{
    const ParseResult r = parseConfig(extra + kHead + "      - " + itemLine + "\n", false, lookup);
    EXPECT_TRUE(r.errors.empty()) << itemLine << ": " << (r.errors.empty() ? "" : r.errors[0].message);
    return r.errors.empty() ? r.config.plcs[0].items[0] : ItemConfig{};
}

} // namespace

TEST(GatewayFormats, EachFormatFromTheOperandOrTheFormatKey)
{
    struct Case {
        const char *line;
        const char *name;
        int format;
        int length;
        int words;
        ValueKind kind;
    } cases[] = {
        {"DB10.DD4", "DB10.DD4", RK512_FORMAT_DD, 0, 2, ValueKind::Integer},
        {"DB10.DD4:KG", "DB10.DD4", RK512_FORMAT_KG, 0, 2, ValueKind::Real},
        {"{operand: DB10.DW4, format: kg}", "DB10.DD4", RK512_FORMAT_KG, 0, 2, ValueKind::Real},
        {"{operand: DB10.DD4, format: dw32}", "DB10.DD4", RK512_FORMAT_DW32, 0, 2, ValueKind::Integer},
        {"{operand: DB10.DW0, format: kc, length: 16}", "DB10.DW0", RK512_FORMAT_KC, 16, 8, ValueKind::Text},
        {"DB10.DW0:KC5", "DB10.DW0", RK512_FORMAT_KC, 5, 3, ValueKind::Text},
        {"MW10:KF", "MW10", RK512_FORMAT_KF, 0, 1, ValueKind::Integer},
        {"{operand: DB1.DW2, format: kh}", "DB1.DW2", RK512_FORMAT_KH, 0, 1, ValueKind::Integer},
        {"{operand: DB1.DW2, format: ky}", "DB1.DW2", RK512_FORMAT_KY, 0, 1, ValueKind::Text},
        {"{operand: DB1.DW2, format: km}", "DB1.DW2", RK512_FORMAT_KM, 0, 1, ValueKind::Text},
        {"{operand: T5, format: kt}", "T5", RK512_FORMAT_KT, 0, 1, ValueKind::Real},
        {"{operand: Z3, format: kz}", "Z3", RK512_FORMAT_KZ, 0, 1, ValueKind::Integer},
        {"M7.3", "M7.3", RK512_FORMAT_BIT, 3, 1, ValueKind::Bool},
        {"e0.1", "E0.1", RK512_FORMAT_BIT, 1, 1, ValueKind::Bool},
        {"DB10.DW3.15", "DB10.DW3.15", RK512_FORMAT_BIT, 15, 1, ValueKind::Bool},
        {"{operand: DB10.DW2, scale: {raw: [0, 27648], value: [0.0, 100.0]}, unit: '%'}", "DB10.DW2", 0, 0, 1,
         ValueKind::Real},
        {"{name: level, operand: DB10.DW2:KF, writable: true}", "level", RK512_FORMAT_KF, 0, 1, ValueKind::Integer},
    };
    for (const auto &c : cases) {
        const ItemConfig item = onlyItem(c.line);
        EXPECT_EQ(item.name, c.name) << c.line;
        EXPECT_EQ(item.s5Format, c.format) << c.line;
        EXPECT_EQ(item.s5Length, c.length) << c.line;
        EXPECT_EQ(itemWords(item), c.words) << c.line;
        EXPECT_EQ(itemKind(item), c.kind) << c.line;
    }
    const ItemConfig scaled = onlyItem(cases[15].line);
    ASSERT_TRUE(scaled.scale);
    EXPECT_EQ(scaled.scale->rawHigh, 27648);
    EXPECT_EQ(scaled.unit, "%");
}

// Words from the PLC to the JSON value and the S5 text, and a request's value back to the
// same words: every format, its edges and what it refuses (naming the range).
TEST(GatewayFormats, ValuesBothWays)
{
    struct Case {
        const char *line;
        std::vector<int> words;
        const char *json;    // published value
        const char *request; // a request giving the same words
    } cases[] = {
        {"MW10:KF", {0xFFFE}, "-2", "-2"},
        {"MW10:KF", {0x8000}, "-32768", R"({"value": -32768})"},
        {"MW10:KF", {0x7FFF}, "32767", R"({"value": "KF +32767"})"},
        {"{operand: DB1.DW2, format: kh}", {0x1A2F}, "6703", R"({"value": "KH 1A2F"})"},
        {"{operand: DB1.DW2, format: kh}", {0xFFFF}, "65535", "0xFFFF"},
        {"{operand: DB1.DW2, format: ky}", {0x0CFF}, R"("12,255")", R"({"value": "KY 12,255"})"},
        {"{operand: DB1.DW2, format: km}", {0x12FF}, R"("00010010 11111111")", R"({"value": "KM 00010010 11111111"})"},
        {"DB10.DD4", {0xFFFE, 0x7960}, "-100000", "-100000"},
        {"DB10.DD4", {0x8000, 0x0000}, "-2147483648", R"({"value": -2147483648})"},
        {"DB10.DD4:DW32", {0xEE6B, 0x2800}, "4000000000", "4000000000"},
        {"DB10.DD4:KG", {0x8000, 0x0000}, "0", "0"},
        {"DB10.DD4:KG", {0x0140, 0x0000}, "1", R"({"value": 1.0})"},
        {"DB10.DD4:KG", {0x0080, 0x0000}, "-1", "-1"},
        {"DB10.DD4:KG", {0x0040, 0x0000}, "0.5", R"({"value": "KG +0.5000000+00"})"},
        {"DB10.DD4:KG", {0x0464, 0x0000}, "12.5", "12.5"},
        {"DB10.DW0:KC4", {0x4142, 0x4344}, R"("ABCD")", R"({"value": "ABCD"})"},
        {"DB10.DW0:KC4", {0x4869, 0x2020}, R"("Hi  ")", "Hi"},
        {"{operand: T5, format: kt}", {0x2123}, "123", R"({"value": "KT 123.2"})"},
        {"{operand: Z3, format: kz}", {0x0045}, "45", R"({"value": "KZ 45"})"},
        {"{operand: DB10.DW2, scale: {raw: [0, 27648], value: [0.0, 100.0]}}", {13824}, "50", "50.0"},
        {"{operand: DB10.DW2, scale: {raw: [0, 27648], value: [0.0, 100.0]}}", {27648}, "100", "100"},
        {"{operand: DB10.DD0:KG, scale: {raw: [0, 10], value: [0, 100]}}", {0x0464, 0x0000}, "125", "125"},
    };
    for (const auto &c : cases) {
        const ItemConfig item = onlyItem(c.line);
        EXPECT_EQ(valueJson(item, c.words), c.json) << c.line;
        const SetRequest r = parseSetPayload(c.request, item);
        ASSERT_TRUE(r.ok) << c.line << " " << c.request << ": " << r.error;
        EXPECT_EQ(r.words, c.words) << c.line << " " << c.request;
    }
    EXPECT_EQ(valueText(onlyItem("DB10.DD4:KG"), {0x0464, 0x0000}), "KG +0.1250000+02");
    EXPECT_EQ(valueText(onlyItem("{operand: T5, format: kt}"), {0x2123}), "KT 123.2");
    EXPECT_EQ(valueText(onlyItem("M7.3"), {0x08}), "1");

    const ItemConfig bit = onlyItem("M7.3");
    EXPECT_EQ(valueJson(bit, {0xF7}), "false");
    EXPECT_EQ(valueJson(bit, {0x08}), "true");
    for (const char *on : {"true", "1", R"({"value": true})", R"({"value": "true"})", R"({"value": 1})"})
        EXPECT_EQ(parseSetPayload(on, bit).words, std::vector<int>{1}) << on;
    EXPECT_EQ(parseSetPayload(R"({"value": false, "id": 7})", bit).words, std::vector<int>{0});

    // Refusals name the range; nothing is wrapped or cut.
    struct Refusal {
        const char *line;
        const char *request;
        const char *says;
    } refusals[] = {
        {"MW10:KF", "32768", "-32768..32767"},
        {"MW10:KF", "1.5", "KF takes"},
        {"MW10:KF", R"({"value": true})", "takes a number"},
        {"DB10.DD4", "2147483648", "DD takes"},
        {"DB10.DD4:DW32", "-1", "0..4294967295"},
        {"DB10.DD4:KG", "1e39", "KG takes"},
        {"DB10.DD4:KG", R"({"value": "KG abc"})", "KG takes"},
        {"DB10.DW0:KC4", "ABCDE", "KC4 takes"},
        {"DB10.DW0:KC4", R"({"value": 12})", "takes a text"},
        {"M7.3", "2", "a bit takes true or false"},
        {"M7.3", R"({"value": null})", "a bit takes true or false"},
        {"{operand: DB10.DW2, scale: {raw: [0, 27648], value: [0.0, 100.0]}}", "300", "(raw)"},
        {"{operand: DB10.DW2, scale: {raw: [0, 27648], value: [0.0, 100.0]}}", "full", "takes a number"},
    };
    for (const auto &c : refusals) {
        const SetRequest r = parseSetPayload(c.request, onlyItem(c.line));
        EXPECT_FALSE(r.ok) << c.line << " " << c.request;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.line << " " << c.request << ": " << r.error;
    }
}

TEST(GatewayFormats, ItemsBySymbol)
{
    char dir[] = "/tmp/gwsymXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string table = std::string(dir) + "/plant.seq";
    std::ofstream(table) << "; assignment list\nM 7.0\tMotor_on\tMotor running\nDB10.DD4:KG\tTank_level\tm3\n";
    const std::string csv = std::string(dir) + "/bad.csv";
    std::ofstream(csv) << "operand,symbol,comment,format\nDB10.DW0,Fine,,\nXY 3,Broken,,\n";
    const SymbolLookup lookup = fileSymbolLookup(dir);

    const std::string top = "symbols: plant.seq\n";
    const ItemConfig motor = onlyItem("Motor_on", lookup, top);
    EXPECT_EQ(motor.name, "Motor_on");
    EXPECT_EQ(motor.symbol, "Motor_on");
    EXPECT_EQ(motor.s5Format, RK512_FORMAT_BIT);
    EXPECT_EQ(motor.type, RK512_AREA_MB);
    EXPECT_EQ(motor.address, 7);
    const ItemConfig tank = onlyItem("{symbol: Tank_level, writable: true, unit: m3}", lookup, top);
    EXPECT_EQ(tank.name, "Tank_level");
    EXPECT_EQ(tank.s5Format, RK512_FORMAT_KG);
    EXPECT_EQ(tank.db, 10);
    EXPECT_EQ(tank.address, 4);
    EXPECT_TRUE(tank.writable);
    EXPECT_EQ(onlyItem("MB1", lookup, top).name, "MB1") << "an operand stays an operand";

    // A PLC's own table, an unknown symbol and a bad line name their file.
    const auto errorOf = [&](const std::string &text) {
        const ParseResult r = parseConfig(text, false, lookup);
        return r.errors.empty() ? std::string() : std::to_string(r.errors[0].line) + ": " + r.errors[0].message;
    };
    const std::string plc = "mqtt: {base: plant}\nsymbols: plant.seq\nplcs:\n  - name: p1\n    device: /dev/x\n";
    EXPECT_EQ(errorOf(plc + "    items: [Motor_off]\n"), "6: symbol: " + table + ": no symbol 'Motor_off'");
    EXPECT_EQ(errorOf(plc + "    symbols: bad.csv\n    items: [Fine, Broken]\n"),
              "7: symbol: " + csv + ":3: " +
                  [&] {
                      char why[256];
                      const int n = RK512_SymbolOperand(csv.c_str(), "Broken", why, sizeof why);
                      EXPECT_LT(n, 0);
                      return std::string(why).substr(csv.size() + 4);
                  }());
    EXPECT_NE(errorOf(plc + "    symbols: none.csv\n    items: [Fine]\n").find("none.csv: cannot be read"),
              std::string::npos);
    std::remove(table.c_str());
    std::remove(csv.c_str());
    rmdir(dir);
}
