// s5gateway under a plant's failures: a broker that is not there yet, commands sent while the
// gateway was away, a PLC that falls silent with writes waiting, stops, reloads, requests
// for what is not there, two gateways on one broker, TLS and logins that fail.
#include "gateway_fixture.h"

#include <algorithm>
#include <set>

using namespace std::chrono_literals;
using namespace gwtest;
using s5sim::Area;

namespace {

int sendsOf(const s5sim::Simulator &sim, uint8_t db, uint8_t word, uint16_t value)
{
    int n = 0;
    for (const auto &j : sim.jobs())
        n += j.command == 'A' && j.db == db && j.start == word && j.payload.size() >= 2 &&
             j.payload[0] == (value >> 8) && j.payload[1] == (value & 0xFF);
    return n;
}

bool logHas(const std::string &path, const std::string &part, std::chrono::milliseconds bound = kWait)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (readFile(path).find(part) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms); // a child's log; bounded above
    }
}

void silence(s5sim::Simulator &sim)
{
    for (int i = 0; i < 5000; ++i) // far more than the test's telegrams
        sim.injectFault({s5sim::FaultKind::SilentStx, 0, {}, 0, 0});
}

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

} // namespace

// The broker comes up only after the gateway: the gateway keeps trying and connects within
// its back-off, then publishes its whole state.
TEST_F(Gateway, BrokerStartsAfterTheGateway)
{
    const int port = broker->port();
    broker.reset();
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    startGatewayWith("plant", gatewayConfig(port, "plant", {{"press1", pty}}));
    ASSERT_TRUE(logHas(dir + "/gw-plant.log", "polling"));
    std::this_thread::sleep_for(3s); // the scenario: the broker's service starts 3 s later
    broker = std::make_unique<Broker>(dir, port);
    ASSERT_TRUE(testsupport::Listening(port));
    Client c(port);
    EXPECT_TRUE(c.waitFor("plant/status", "online", false, 20s));
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good")"));
    c.publish("plant/press1/speed/set", R"({"value": 12, "id": "late"})");
    EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "late", "ok": true)"));
}

// A request published while the gateway was stopped is never carried out when it comes back:
// nobody served it then, and later it is out of date. It is answered, as every request.
TEST_F(Gateway, CommandSentWhileStoppedIsNotReplayed)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    const std::string served = "[{db: 21, words: 4, access: r}]";
    Process *gw = &startGateway("plant", {{"press1", pty, served}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    EXPECT_EQ(gw->stop(), 0);
    ASSERT_TRUE(c.waitFor("plant/status", "offline"));
    c.publish("plant/press1/speed/set", R"({"value": 999, "id": "stale"})");
    c.publish("plant/press1/served/DB21/set", R"({"values": [777], "id": "stale-recipe"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set", "stale"));
    ASSERT_TRUE(c.waitFor("plant/press1/served/DB21/set", "stale-recipe"));
    gateways.clear();
    c.clear();
    startGateway("plant", {{"press1", pty, served}});
    ASSERT_TRUE(c.waitFor("plant/press1/status", "online"));
    c.publish("plant/press1/speed/set", R"({"value": 5, "id": "fresh"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "fresh", "ok": true)"));
    EXPECT_EQ(sendsOf(*sim, 10, 1, 999), 0);
    EXPECT_EQ(c.count("plant/press1/speed/set/result",
                      R"({"id": "stale", "ok": false, "error": -1, "text": "not written: sent while the gateway was not connected"})"),
              1);
    EXPECT_TRUE(c.waitFor("plant/press1/served/DB21/set/result",
                          R"({"id": "stale-recipe", "ok": false, "error": -1, "text": "not written: sent while the gateway was not connected"})"));
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 5);
}

// Writes that arrive while the PLC has fallen silent (before it is known off line) end within
// their bound counted from their arrival, not one after the other; none of them reaches the
// PLC when it answers again; a write to a PLC known off line is refused at once.
TEST_F(Gateway, WritesWaitingForASilentPlcEndInTime)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    silence(*sim);
    for (int i = 0; i < 5; ++i)
        c.publish("plant/press1/speed/set",
                  "{\"value\": " + std::to_string(700 + i) + ", \"id\": \"q" + std::to_string(i) + "\"}");
    // Bound of each: 200 ms x 1 x 3 + 200 + 100 + 2000 = 2.9 s from its arrival.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.waitCount("plant/press1/speed/set/result", "\"ok\": false", 5, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << "each bound counts from the request's arrival";
    for (const auto &m : c.messages("plant/press1/speed/set/result"))
        EXPECT_EQ(m.payload.find("goes out again"), std::string::npos) << m.payload;
    ASSERT_TRUE(c.waitFor("plant/press1/status", "offline"));
    ASSERT_FALSE(c.messages("plant/press1/status/reason").empty());
    EXPECT_FALSE(c.messages("plant/press1/status/reason").back().payload.empty()) << "why it is off line";
    c.publish("plant/press1/speed/set", R"({"value": 800, "id": "now"})");
    EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result",
                          R"("ok": false, "error": )", false) &&
                c.waitFor("plant/press1/speed/set/result", R"("text": "not written: the PLC is off line"})"));
    c.clear();
    sim->clearFaults();
    ASSERT_TRUE(c.waitFor("plant/press1/status", "online"));
    c.publish("plant/press1/speed/set", R"({"value": 5, "id": "back"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "back", "ok": true)"));
    ASSERT_FALSE(c.messages("plant/press1/status/reason").empty());
    EXPECT_EQ(c.messages("plant/press1/status/reason").back().payload, "") << "no reason while on line";
    for (int v = 700; v <= 704; ++v)
        EXPECT_EQ(sendsOf(*sim, 10, 1, static_cast<uint16_t>(v)), 0) << v;
    EXPECT_EQ(sendsOf(*sim, 10, 1, 800), 0);
}

// SIGTERM with writes waiting for a slow PLC: each gets its result before the gateway goes
// off line; past 32 waiting for one item a request is refused at once. A request
// for an item that is not there is answered too (it marks that the gateway has taken every
// request before it).
TEST_F(Gateway, StopAnswersEveryPendingWrite)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGatewayWith("plant", replaced(gatewayConfig(broker->port(), "plant", {{"press1", pty}}), "timeout_ms: 200",
                                       "timeout_ms: 1500"));
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    silence(*sim);
    constexpr int kWrites = 40;
    for (int i = 0; i < kWrites; ++i)
        c.publish("plant/press1/speed/set",
                  "{\"value\": " + std::to_string(600 + i) + ", \"id\": \"p" + std::to_string(i) + "\"}");
    c.publish("plant/press1/nothing/set", R"({"value": 1, "id": "marker"})");
    ASSERT_TRUE(c.waitFor("plant/press1/nothing/set/result", R"("id": "marker", "ok": false)"));
    EXPECT_EQ(c.count("plant/press1/speed/set/result", "writes already wait for this item"), kWrites - 32);
    EXPECT_EQ(gateways.back()->stop(), 0);
    const auto results = c.messages("plant/press1/speed/set/result");
    std::set<std::string> ids;
    int lastResult = 0;
    for (const auto &m : results) {
        const size_t at = m.payload.find("\"id\": \"p");
        ASSERT_NE(at, std::string::npos) << m.payload;
        ids.insert(m.payload.substr(at, m.payload.find(',', at) - at));
        lastResult = std::max(lastResult, m.seq);
    }
    EXPECT_EQ(results.size(), static_cast<size_t>(kWrites));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kWrites)) << "one result each";
    EXPECT_GE(c.count("plant/press1/speed/set/result", "not written: the gateway is stopping"), 31);
    ASSERT_TRUE(c.waitFor("plant/status", "offline"));
    ASSERT_TRUE(c.waitFor("plant/press1/status", "offline"));
    EXPECT_GT(c.messages("plant/status").back().seq, lastResult) << "the results come before the gateway's offline";
}

// A request with an id that was used before is a new command: a button with a fixed id
// writes on every press. Only the same request again right after its result is a repeat.
TEST_F(Gateway, ReusedIdIsANewCommand)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    c.publish("plant/press1/speed/set", R"({"value": 1, "id": "start"})");
    ASSERT_TRUE(c.waitCount("plant/press1/speed/set/result", R"("id": "start", "ok": true)", 1));
    c.publish("plant/press1/speed/set", "0");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": null, "ok": true)"));
    c.publish("plant/press1/speed/set", R"({"value": 1, "id": "start"})");
    ASSERT_TRUE(c.waitCount("plant/press1/speed/set/result", R"("id": "start", "ok": true)", 2));
    EXPECT_EQ(sendsOf(*sim, 10, 1, 1), 2);
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 1);
}

// After a clean stop no retained state looks current: the PLC is off line, its items bad,
// each with the time of its last good read.
TEST_F(Gateway, StopLeavesNoValueLookingGood)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    startGateway("plant", {{"press1", pty}});
    {
        Client first(broker->port(), "first");
        ASSERT_TRUE(first.waitFor("plant/press1/DB10.DW0", "good"));
        ASSERT_TRUE(first.waitFor("plant/press1/ghost", "bad"));
    }
    EXPECT_EQ(gateways.back()->stop(), 0);
    Client c(broker->port());
    ASSERT_TRUE(c.waitFor("plant/press1/status", "offline", true));
    EXPECT_TRUE(c.waitFor("plant/press1/status/reason", "the gateway is stopping", true));
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"({"value": null, "quality": "bad", "error": -1, "ts": "20)", true));
    EXPECT_TRUE(c.waitFor("plant/press1/ghost", R"("quality": "bad", "error": -1, "ts": null})", true))
        << "never read good: no time";
}

// Every request gets an answer: a read-only item, an item or a PLC that is not there; the
// log names such refusals a few times, not once each.
TEST_F(Gateway, EveryRequestIsAnswered)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    c.publish("plant/press1/DB10.DW0/set", R"({"value": 1, "id": "ro"})");
    c.publish("plant/press1/nothing/set", R"({"value": 1, "id": "unknown-item"})");
    c.publish("plant/press9/speed/set", R"({"value": 1, "id": "unknown-plc"})");
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0/set/result",
                          R"({"id": "ro", "ok": false, "error": -1, "text": "not written: item 'DB10.DW0' is read-only"})"));
    EXPECT_TRUE(c.waitFor("plant/press1/nothing/set/result", R"({"id": "unknown-item", "ok": false, "error": -1,)"));
    EXPECT_TRUE(c.waitFor("plant/set/result",
                          R"({"id": "unknown-plc", "ok": false, "error": -1, "text": "not written: no PLC 'press9' in this gateway", "topic": "plant/press9/speed/set"})"));
    for (int i = 0; i < 300; ++i)
        c.publish("plant/press1/nothing/set", "{\"value\": 1, \"id\": " + std::to_string(i) + "}");
    ASSERT_TRUE(c.waitFor("plant/press1/nothing/set/result", R"({"id": 299, "ok": false)"));
    EXPECT_EQ(c.messages("plant/press1/nothing/set/result").size(), 301u);
    const std::string log = readFile(dir + "/gw-plant.log");
    int lines = 0;
    for (size_t at = log.find("nothing/set"); at != std::string::npos; at = log.find("nothing/set", at + 1))
        ++lines;
    EXPECT_LE(lines, 20) << "refusals are logged rate-limited";
}

// SIGHUP reads the file again: a PLC added comes on line, one taken out goes off line, the
// one that did not change polls on untouched; a file with errors changes nothing.
TEST_F(Gateway, SighupReloadsTheConfiguration)
{
    auto sim2 = newSim();
    sim2->setWord(Area::DB, 10, 0, 5151);
    const std::string pty = sim->openPty(), pty2 = sim2->openPty();
    ASSERT_FALSE(pty.empty());
    ASSERT_FALSE(pty2.empty());
    Client c(broker->port());
    Process &gw = startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    const std::string conf = dir + "/gw-plant.yaml";

    writeFile(conf, gatewayConfig(broker->port(), "plant", {{"press1", pty}, {"press2", pty2}}));
    gw.signal(SIGHUP);
    EXPECT_TRUE(c.waitFor("plant/press2/DB10.DW0", R"("value": 5151, "quality": "good")"));
    sim->setWord(Area::DB, 10, 0, 1);
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 1, "quality": "good")"));

    writeFile(conf, "mqtt: [this is not\n");
    gw.signal(SIGHUP);
    EXPECT_TRUE(logHas(dir + "/gw-plant.log", "nothing changed"));
    sim2->setWord(Area::DB, 10, 0, 2);
    EXPECT_TRUE(c.waitFor("plant/press2/DB10.DW0", R"("value": 2, "quality": "good")")) << "the old one runs on";

    writeFile(conf, gatewayConfig(broker->port(), "plant", {{"press1", pty}}));
    gw.signal(SIGHUP);
    EXPECT_TRUE(c.waitFor("plant/press2/status", "offline"));
    c.publish("plant/press1/speed/set", R"({"value": 31, "id": "after-reload"})");
    EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "after-reload", "ok": true)"));
    for (const auto &m : c.messages("plant/press1/status"))
        EXPECT_EQ(m.payload, "online") << "press1 never went off line";
    EXPECT_EQ(gw.stop(), 0);
    gateways.clear();
    sim2.reset();
}

// Two gateways on one base, each with its own status topic: stopping one leaves the other's
// status alone, and neither answers for the other's PLCs.
TEST_F(Gateway, TwoGatewaysShareABase)
{
    auto simB = newSim();
    const std::string ptyA = sim->openPty(), ptyB = simB->openPty();
    ASSERT_FALSE(ptyA.empty());
    ASSERT_FALSE(ptyB.empty());
    Client c(broker->port());
    const auto config = [&](const std::string &gw, const std::string &plc, const std::string &pty) {
        return replaced(gatewayConfig(broker->port(), "plant", {{plc, pty}}), "  client_id: gw-plant\n",
                        "  client_id: " + gw + "\n  status_topic: plant/gateways/" + gw + "\n");
    };
    Process &a = startGatewayWith("a", config("hall1", "press1", ptyA));
    startGatewayWith("b", config("hall2", "press2", ptyB));
    ASSERT_TRUE(c.waitFor("plant/gateways/hall1", "online"));
    ASSERT_TRUE(c.waitFor("plant/gateways/hall2", "online"));
    ASSERT_TRUE(c.waitFor("plant/press2/DB10.DW0", "good"));
    c.publish("plant/press2/speed/set", R"({"value": 8, "id": "to-b"})");
    ASSERT_TRUE(c.waitFor("plant/press2/speed/set/result", R"("id": "to-b", "ok": true)"));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_TRUE(c.waitFor("plant/gateways/hall1", "offline"));
    c.publish("plant/press2/speed/set", R"({"value": 9, "id": "still-b"})");
    ASSERT_TRUE(c.waitFor("plant/press2/speed/set/result", R"("id": "still-b", "ok": true)"));
    for (const auto &m : c.messages("plant/gateways/hall2"))
        EXPECT_EQ(m.payload, "online");
    EXPECT_TRUE(c.messages("plant/status").empty());
    EXPECT_TRUE(c.messages("plant/set/result").empty());
    gateways.clear();
    simB.reset();
}

// --version, --help and usage errors that say what was wrong; --check names the default
// client id (host and base), warns of a device used twice and refuses the gateway's own names.
TEST_F(Gateway, CommandLineAndCheck)
{
    const auto run = [&](std::vector<std::string> args, const std::string &out) {
        args.insert(args.begin(), gatewayPath());
        Process p(args, dir + "/" + out);
        return p.wait();
    };
    EXPECT_EQ(run({"--version"}, "version.out"), 0);
    EXPECT_NE(readFile(dir + "/version.out").find("s5gateway " SONDRIK_VERSION_STRING), std::string::npos);
    EXPECT_EQ(run({"--help"}, "help.out"), 0);
    EXPECT_NE(readFile(dir + "/help.out").find("SIGHUP"), std::string::npos);
    EXPECT_EQ(run({"--colour"}, "bad.out"), 2);
    EXPECT_NE(readFile(dir + "/bad.out").find("unknown argument '--colour'"), std::string::npos);
    EXPECT_EQ(run({"--config"}, "bad2.out"), 2);
    EXPECT_NE(readFile(dir + "/bad2.out").find("--config needs a file"), std::string::npos);

    std::string twice = replaced(gatewayConfig(1883, "plant", {{"press1", "/dev/ttyUSB0"}, {"press2", "/dev/ttyUSB0"}}),
                                 "  client_id: gw-plant\n", "");
    writeFile(dir + "/twice.yaml", twice);
    EXPECT_EQ(run({"--config", dir + "/twice.yaml", "--check"}, "twice.out"), 0);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string out = readFile(dir + "/twice.out");
    EXPECT_NE(out.find(std::string("as s5gw-") + host + "-plant"), std::string::npos) << out;
    EXPECT_NE(out.find("warning: device: /dev/ttyUSB0 is PLC 'press1' as well"), std::string::npos) << out;

    writeFile(dir + "/reserved.yaml", replaced(gatewayConfig(1883, "plant", {{"press1", "/dev/ttyUSB0"}}),
                                               "{name: speed,", "{name: status,"));
    EXPECT_EQ(run({"--config", dir + "/reserved.yaml", "--check"}, "reserved.out"), 1);
    EXPECT_NE(readFile(dir + "/reserved.out").find("'status' is a topic of the gateway's own"), std::string::npos);
}

// TLS against mosquitto's TLS listener with a throw-away CA: the gateway connects with the CA
// named, and with `tls: {}` against the system's trust store (here the CA, through
// SSL_CERT_FILE); with another CA, and with a wrong password, it says why, once.
TEST_F(Gateway, TlsAndLoginFailuresAreLogged)
{
    if (std::system("command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "no openssl to make the certificates";
    const std::string k = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    const std::string cmd = "cd " + dir + " && openssl req -x509 " + k + "-keyout ca.key -out ca.pem -subj /CN=test-ca" +
                            " && openssl req -x509 " + k + "-keyout other.key -out other.pem -subj /CN=other-ca" +
                            " && openssl req " + k + "-keyout server.key -out server.csr -subj /CN=127.0.0.1" +
                            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf" +
                            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                            " -extfile ext.cnf -out server.pem" +
                            " && mosquitto_passwd -c -b passwd gw right-pw && chmod 644 *.pem *.key passwd" +
                            " && chmod 755 . 2>/dev/null >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    broker.reset();
    const int plain = testsupport::FreeLoopbackPort(), tls = testsupport::FreeLoopbackPort();
    broker = std::make_unique<Broker>(dir, plain,
                                      "per_listener_settings true\nallow_anonymous true\nlistener " +
                                          std::to_string(tls) + " 127.0.0.1\nallow_anonymous true\ncafile " + dir +
                                          "/ca.pem\ncertfile " + dir + "/server.pem\nkeyfile " + dir +
                                          "/server.key\n");
    ASSERT_TRUE(testsupport::Listening(plain));
    mkdir((dir + "/login").c_str(), 0755);
    auto login = std::make_unique<Broker>(dir + "/login", testsupport::FreeLoopbackPort(),
                                          "allow_anonymous false\npassword_file " + dir + "/passwd\n");
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(plain);
    const auto config = [&](const std::string &base, int port, const std::string &extra) {
        return replaced(gatewayConfig(port, base, {{"press1", pty}}), "plcs:\n", extra + "plcs:\n");
    };

    startGatewayWith("named", config("named", tls, "  tls: {ca_file: " + dir + "/ca.pem}\n"));
    EXPECT_TRUE(c.waitFor("named/status", "online"));
    gateways.clear();

    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    startGatewayWith("system", config("system", tls, "  tls: {}\n"));
    unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(c.waitFor("system/status", "online"));
    gateways.clear();

    startGatewayWith("other", config("other", tls, "  tls: {ca_file: " + dir + "/other.pem}\n"));
    EXPECT_TRUE(logHas(dir + "/gw-other.log", "certificate verify failed"));

    startGatewayWith("login", config("login", login->port(), "  username: gw\n  password: wrong-pw\n"));
    EXPECT_TRUE(logHas(dir + "/gw-login.log", "the broker refused the login: Connection Refused: not authorised"));
    EXPECT_TRUE(logHas(dir + "/gw-other.log", "trying again\n") && logHas(dir + "/gw-login.log", "trying again\n"));
    // Both have tried again by now (back-off 1 s, then 2 s): still one line each.
    EXPECT_TRUE(logHas(dir + "/gw-login.log", "connecting", 100ms));
    std::this_thread::sleep_for(3500ms); // two more attempts of each, which must not be logged again
    for (const char *log : {"/gw-other.log", "/gw-login.log"}) {
        const std::string text = readFile(dir + log);
        size_t lines = 0;
        for (size_t at = text.find("no connection"); at != std::string::npos; at = text.find("no connection", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
    }
    EXPECT_TRUE(c.messages("other/status").empty());
    gateways.clear();
    login.reset();
}

// What a consumer asks for: <item>/get reads the item now and publishes it even unchanged,
// <base>/republish sends every retained state again, <base>/info lists PLCs, items and topics.
TEST_F(Gateway, GetRepublishAndInfo)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good")"));
    EXPECT_TRUE(c.waitFor("plant/info", R"({"name": "speed", "operand": "DB10.DW1", "format": "dec", "writable": true, "topic": "plant/press1/speed"})"));
    EXPECT_TRUE(c.waitFor("plant/info", R"("status": "plant/press1/status")"));
    ASSERT_TRUE(c.waitFor("plant/press1/speed", "good"));
    ASSERT_TRUE(c.waitFor("plant/press1/ghost", "bad"));
    c.clear();
    c.publish("plant/press1/DB10.DW0/get", "");
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good")"));
    EXPECT_TRUE(c.messages("plant/press1/speed").empty()) << "only the item asked for";
    c.clear();
    c.publish("plant/republish", "");
    EXPECT_TRUE(c.waitFor("plant/press1/status", "online"));
    EXPECT_TRUE(c.waitFor("plant/press1/speed", R"("quality": "good")"));
    EXPECT_TRUE(c.waitFor("plant/info", R"("gateway": "gw-plant")"));
}

// homeassistant: true: a retained discovery config per item, available only while both the
// gateway and its PLC are online; sent again when Home Assistant says it is online (not when
// it says offline), and cleared for an item a reload takes away.
TEST_F(Gateway, HomeAssistantDiscovery)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    const std::string config =
        replaced(gatewayConfig(broker->port(), "plant", {{"press1", pty}}), "  base: plant\n", "  base: plant\n  homeassistant: true\n");
    Process &gw = startGatewayWith("plant", config);
    const std::string speed = "homeassistant/sensor/plant/press1_speed/config";
    const std::string expected =
        R"({"name": "speed", "unique_id": "s5gw_plant_press1_speed", "state_topic": "plant/press1/speed", )"
        R"("value_template": "{{ value_json.value }}", "json_attributes_topic": "plant/press1/speed", )"
        R"("availability": [{"topic": "plant/status"}, {"topic": "plant/press1/status"}], "availability_mode": "all", )"
        R"("payload_available": "online", "payload_not_available": "offline", "state_class": "measurement", )"
        R"("device": {"identifiers": ["s5gw_plant_press1"], "name": "press1", "manufacturer": "Sondrik", )"
        R"x("model": "S5 PLC (RK 512)", "sw_version": ")x" SONDRIK_VERSION_STRING R"("}})";
    ASSERT_TRUE(c.waitFor(speed, expected)) << (c.messages(speed).empty() ? "none" : c.messages(speed)[0].payload);
    Client late(broker->port(), "late-client"); // sees what the broker keeps
    EXPECT_TRUE(late.waitFor(speed, expected, true));
    EXPECT_TRUE(late.waitFor("homeassistant/sensor/plant/press1_DB10_DW0/config", R"("state_topic": "plant/press1/DB10.DW0")", true));
    EXPECT_TRUE(late.waitFor("homeassistant/sensor/plant/press1_preset/config", R"("name": "preset")", true));
    EXPECT_EQ(late.count("homeassistant/sensor/plant/press1_preset/config", "state_class"), 0) << "S5 texts are no measurement";
    ASSERT_TRUE(c.waitFor("plant/press1/speed", "good"));

    c.clear();
    c.publish("homeassistant/status", "offline");
    c.publish("homeassistant/status", "online");
    EXPECT_TRUE(c.waitFor(speed, expected)) << "sent again for Home Assistant that came back";
    EXPECT_TRUE(c.waitFor("homeassistant/sensor/plant/press1_ghost/config", R"("name": "ghost")"));

    // A reload without the item `ghost`: its config is cleared (an empty retained message).
    writeFile(dir + "/gw-plant.yaml", replaced(config, "      - {name: ghost, operand: DB30.DW0, writable: true}\n", ""));
    gw.signal(SIGHUP);
    const std::string ghost = "homeassistant/sensor/plant/press1_ghost/config";
    ASSERT_TRUE(c.waitCount(ghost, "", 2));
    EXPECT_EQ(c.messages(ghost).back().payload, "");
    // The clearing comes after the configs of the reload.
    EXPECT_EQ(c.count(speed, "speed"), 2) << "once for online (none for offline), once for the reload";
}
