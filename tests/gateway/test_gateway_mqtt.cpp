// s5gateway end to end: the program against a real mosquitto broker on a free loopback port
// and simulated PLCs on pseudo-terminals; a libmosquitto client in the test plays the
// user's software.
#include "gateway_fixture.h"

using namespace std::chrono_literals;
using namespace gwtest;
using s5sim::Area;

// Values arrive retained; a change in the PLC arrives; writes reach the PLC's memory and their
// results come back with the id, refused ones with the PLC's code and text; SIGTERM ends it
// cleanly.
TEST_F(Gateway, ValuesChangesWritesAndStop)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Process &gw = startGateway("plant", {{"press1", pty}});
    {
        // Every item's first state is out before the late subscriber comes: one that came
        // after it would reach it live, not retained.
        Client first(broker->port(), "first");
        ASSERT_TRUE(first.waitFor("plant/status", "online"));
        ASSERT_TRUE(first.waitFor("plant/press1/status", "online"));
        ASSERT_TRUE(first.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good")"));
        ASSERT_TRUE(first.waitFor("plant/press1/preset", R"("value": "KT 000.0")"));
        ASSERT_TRUE(first.waitFor("plant/press1/ghost", R"("error": 2510)"));
    }
    Client c(broker->port()); // a late subscriber gets the state as retained messages
    ASSERT_TRUE(c.waitFor("plant/press1/status", "online", true));
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good", "error": 0)", true));
    ASSERT_TRUE(c.waitFor("plant/press1/preset", R"("value": "KT 000.0")", true));
    ASSERT_TRUE(c.waitFor("plant/press1/ghost", R"("value": null, "quality": "bad", "error": 2510)", true));

    sim->setWord(Area::DB, 10, 0, 1111);
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 1111, "quality": "good")"));

    c.publish("plant/press1/speed/set", R"({"value": 77, "id": "w1"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"({"id": "w1", "ok": true, "error": 0)"));
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 77);
    EXPECT_TRUE(c.waitFor("plant/press1/speed", R"("value": 77, "quality": "good")"));
    c.publish("plant/press1/preset/set", R"({"value": "KT 123.2", "id": 9})");
    ASSERT_TRUE(c.waitFor("plant/press1/preset/set/result", R"({"id": 9, "ok": true)"));
    EXPECT_EQ(sim->word(Area::T, 0, 5), 0x2123);

    char text[256];
    RK512_ErrorText(3510, text, sizeof text);
    c.publish("plant/press1/ghost/set", R"({"value": 5, "id": "w2"})");
    EXPECT_TRUE(c.waitFor("plant/press1/ghost/set/result",
                          std::string(R"({"id": "w2", "ok": false, "error": 3510, "text": ")") + text + "\"}"));
    c.publish("plant/press1/speed/set", R"({"value": "fast", "id": "w3"})");
    EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result", R"({"id": "w3", "ok": false, "error": -1)"));
    // The stats (10 s after the start) name the measured cycle time apart from the
    // configured period (the old name stays, with the same value, for earlier consumers).
    EXPECT_TRUE(c.waitFor("plant/press1/stats", R"("last_cycle_ms": )", false, std::chrono::seconds(20)));

    EXPECT_EQ(gw.stop(), 0);
    EXPECT_TRUE(c.waitFor("plant/status", "offline"));
    EXPECT_TRUE(c.waitFor("plant/press1/status", "offline"));
    EXPECT_NE(readFile(dir + "/gw-plant.log").find("port closed"), std::string::npos);
}

// The PLC SENDs into a served block every 200 ms (the simulator's job of its own, between
// the gateway's polls): each job is published on <plc>/served with its block, start and the
// words as they arrived, DLE and 0xFF bytes among them.
TEST_F(Gateway, ServedSendIsPublished)
{
    s5sim::Options o;
    o.push = {s5sim::PeriodicJob{20, 2, 3, 200}};
    sim = std::make_unique<s5sim::Simulator>(o);
    sim->setWord(Area::DB, 10, 0, 4660);
    for (const auto &[word, value] : {std::pair{2, 0x1010}, {3, 0xFFFF}, {4, 7}})
        sim->setWord(Area::DB, 20, word, static_cast<uint16_t>(value));
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty, "[{db: 20, words: 16, access: w}]"}});
    ASSERT_TRUE(c.waitFor("plant/press1/served", R"({"command":"SEND","db":20,"start":2,"count":3,"error":0,)"));
    const auto served = c.messages("plant/press1/served");
    ASSERT_FALSE(served.empty());
    EXPECT_NE(served.front().payload.find(R"("values":[4112,65535,7]})"), std::string::npos) << served.front().payload;
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good")")) << "polling goes on";
    // (A job due before the gateway opened its port may have found no one on the line.)
    for (const auto &j : sim->ownJobs())
        EXPECT_EQ(j.errorNumber, 0) << "every reaction served the job";
}

// A served block's words written over MQTT (a recipe the PLC FETCHes): the result comes
// back with the id, the PLC's next FETCH gets the words; a block that is not served, words
// beyond the block, a malformed payload, an unknown PLC and a retained request are refused
// or left alone as item writes are.
TEST_F(Gateway, ServedBlockWrittenOverMqtt)
{
    s5sim::Options o;
    o.pull = {s5sim::PeriodicJob{21, 0, 4, 200}};
    sim = std::make_unique<s5sim::Simulator>(o);
    sim->setWord(Area::DB, 10, 0, 4660);
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    c.publish("plant/press1/served/DB21/set", "9", true); // old news
    ASSERT_TRUE(c.waitFor("plant/press1/served/DB21/set", "9", false));
    startGateway("plant", {{"press1", pty, "[{db: 21, words: 4, access: r}]"}});
    ASSERT_TRUE(c.waitFor("plant/press1/served", R"("command":"FETCH","db":21,"start":0,"count":4,"error":0)"));

    c.publish("plant/press1/served/DB21/set", R"({"values": [100, "0xC8"], "start": 1, "id": "r1"})");
    ASSERT_TRUE(c.waitFor("plant/press1/served/DB21/set/result", R"({"id": "r1", "ok": true, "error": 0)"));
    ASSERT_TRUE(c.waitFor("plant/press1/served", R"("values":[0,100,200,0])"));
    const size_t jobs = sim->ownJobs().size();
    ASSERT_TRUE(sim->waitForOwnJobs(jobs + 1, 5000));
    EXPECT_EQ(sim->word(Area::DB, 21, 1), 100);
    EXPECT_EQ(sim->word(Area::DB, 21, 2), 200);
    c.publish("plant/press1/served/DB21/set", "7,8,9,10");
    ASSERT_TRUE(c.waitFor("plant/press1/served/DB21/set/result", R"({"id": null, "ok": true, "error": 0)"));
    ASSERT_TRUE(c.waitFor("plant/press1/served", R"("values":[7,8,9,10])"));

    const struct {
        const char *topic;
        const char *payload;
        const char *result;
        const char *answer;
    } refused[] = {
        {"plant/press1/served/DB22/set", R"({"values": [1], "id": "x1"})", "plant/press1/served/DB22/set/result",
         R"({"id": "x1", "ok": false, "error": -1, "text": "not written: DB22 is not a served block of PLC 'press1'"})"},
        {"plant/press1/served/DB21/set", R"({"values": [1, 2], "start": 3, "id": "x2"})",
         "plant/press1/served/DB21/set/result",
         R"({"id": "x2", "ok": false, "error": -1, "text": "not written: words 3..4 are beyond DB21's 4 words"})"},
        {"plant/press1/served/DB21/set", R"({"values": [70000], "id": "x3"})", "plant/press1/served/DB21/set/result",
         R"({"id": "x3", "ok": false, "error": -1, "text": "values are not words -32768..65535"})"},
        {"plant/nowhere/served/DB21/set", R"({"values": [1], "id": "x4"})", "plant/set/result",
         R"({"id": "x4", "ok": false, "error": -1, "text": "not written: no PLC 'nowhere' in this gateway", "topic": "plant/nowhere/served/DB21/set"})"},
    };
    for (const auto &r : refused) {
        c.publish(r.topic, r.payload);
        EXPECT_TRUE(c.waitFor(r.result, r.answer)) << r.payload;
    }
    for (const auto &m : c.messages("plant/press1/served"))
        EXPECT_EQ(m.payload.find(R"("values":[9,)"), std::string::npos) << "a retained request was written";
    EXPECT_EQ(sim->word(Area::DB, 21, 0), 7);
    c.publish("plant/press1/served/DB21/set", "", true); // clear the retained message
}

// A retained request on a /set topic is old news: it is never written.
TEST_F(Gateway, RetainedSetIsIgnored)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    c.publish("plant/press1/speed/set", "555", true);
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set", "555", false));
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    c.publish("plant/press1/speed/set", R"({"value": 66, "id": "live"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "live", "ok": true)"));
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 66);
    EXPECT_FALSE(hasSendOf(*sim, 10, 1, 555));
    EXPECT_EQ(c.messages("plant/press1/speed/set/result").size(), 1u);
    c.publish("plant/press1/speed/set", "", true); // clear the retained message
}

// The PLC stops answering and comes back: status and quality follow.
TEST_F(Gateway, PlcAwayAndBack)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("quality": "good")"));
    ASSERT_TRUE(c.waitFor("plant/press1/status", "online"));
    c.clear();
    for (int i = 0; i < 100000; ++i)
        sim->injectFault({s5sim::FaultKind::SilentStx, 0, {}, 0, 0});
    EXPECT_TRUE(c.waitFor("plant/press1/status", "offline"));
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": null, "quality": "bad")"));
    EXPECT_TRUE(c.waitFor("plant/press1/speed", R"("value": null, "quality": "bad")"));
    for (const auto &m : c.messages("plant/press1/DB10.DW0"))
        EXPECT_EQ(m.payload.find("\"error\": 0,"), std::string::npos) << m.payload;
    // A write to a PLC known off line is refused at once, and never reaches the PLC later.
    c.publish("plant/press1/speed/set", R"({"value": 321, "id": "lost"})");
    EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("text": "not written: the PLC is off line"})"));
    EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result", R"({"id": "lost", "ok": false,)"));
    c.clear();
    sim->clearFaults();
    EXPECT_TRUE(c.waitFor("plant/press1/status", "online"));
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good", "error": 0)"));
    c.publish("plant/press1/speed/set", R"({"value": 322, "id": "after"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "after", "ok": true)"));
    EXPECT_FALSE(hasSendOf(*sim, 10, 1, 321));
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 322);
}

// The broker restarts (no persistence): the gateway reconnects, publishes its state again
// and takes writes again.
TEST_F(Gateway, BrokerRestarted)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    startGateway("plant", {{"press1", pty}});
    {
        Client c(broker->port());
        ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    }
    broker->stop();
    sim->setWord(Area::DB, 10, 0, 2222); // changes while the broker is away
    broker->start();
    Client c(broker->port());
    ASSERT_TRUE(c.waitFor("plant/status", "online"));
    EXPECT_TRUE(c.waitFor("plant/press1/status", "online"));
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 2222, "quality": "good")"));
    // Each request the broker took at QoS 1 is carried out exactly once.
    for (int i = 0; i < 20; ++i)
        c.publish("plant/press1/speed/set", "{\"value\": " + std::to_string(100 + i) + ", \"id\": \"r" +
                                                std::to_string(i) + "\"}");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"("id": "r19", "ok": true)"));
    EXPECT_EQ(c.messages("plant/press1/speed/set/result").size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(c.waitFor("plant/press1/speed/set/result", "\"id\": \"r" + std::to_string(i) + "\", \"ok\": true"))
            << i;
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 119);
}

// A request handed over again (the broker does so at QoS 1 when it restarts before it learnt
// that the gateway had it) is answered again but not written again; the same value under
// another id is a new request.
TEST_F(Gateway, RequestHandedOverAgainIsNotWrittenAgain)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    const auto sendsOf = [&](uint16_t value) {
        int n = 0;
        for (const auto &j : sim->jobs())
            n += j.command == 'A' && j.db == 10 && j.start == 1 && j.payload.size() >= 2 && j.payload[0] == (value >> 8) &&
                 j.payload[1] == (value & 0xFF);
        return n;
    };
    c.publish("plant/press1/speed/set", R"({"value": 55, "id": "again"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"({"id": "again", "ok": true)"));
    c.publish("plant/press1/speed/set", R"({"value": 55, "id": "again"})");
    c.publish("plant/press1/speed/set", R"({"value": 55, "id": "new"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result", R"({"id": "new", "ok": true)"));
    const auto results = c.messages("plant/press1/speed/set/result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results[1].payload.find(R"({"id": "again", "ok": true, "error": 0)"), std::string::npos)
        << results[1].payload;
    EXPECT_EQ(sendsOf(55), 2); // "again" once, "new" once
}

// A write's result goes out at QoS 1: a subscriber at QoS 1 gets it at QoS 1. Its id comes
// back as sent, a backslash and the other JSON specials among it.
TEST_F(Gateway, WriteResultAtQos1WithItsIdAsSent)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Client c(broker->port());
    startGateway("plant", {{"press1", pty}});
    ASSERT_TRUE(c.waitFor("plant/press1/DB10.DW0", "good"));
    c.publish("plant/press1/speed/set", R"({"value": 21, "id": "C:\\line\\\"7\"\n\tA\u0001\u00e9\/"})");
    ASSERT_TRUE(c.waitFor("plant/press1/speed/set/result",
                          R"({"id": "C:\\line\\\"7\"\n\tA\u0001)" "\xc3\xa9" R"(/", "ok": true, "error": 0)"));
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 21);
    c.publish("plant/press1/ghost/set", R"({"value": 5, "id": "refused\\"})"); // a refused write too
    ASSERT_TRUE(c.waitFor("plant/press1/ghost/set/result", R"({"id": "refused\\", "ok": false, "error": 3510)"));
    for (const char *topic : {"plant/press1/speed/set/result", "plant/press1/ghost/set/result"})
        for (const auto &m : c.messages(topic)) {
            EXPECT_EQ(m.qos, 1) << topic << ": " << m.payload;
            EXPECT_FALSE(m.retained) << topic;
        }
}

// The last will: after a SIGKILL of the gateway, "<base>/status" is "offline", retained, for
// a subscriber that comes only afterwards.
TEST_F(Gateway, KilledGatewayLeavesOfflineRetained)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    Process &gw = startGateway("plant", {{"press1", pty}});
    {
        Client first(broker->port(), "first");
        ASSERT_TRUE(first.waitFor("plant/status", "online"));
        gw.stop(SIGKILL);
        ASSERT_TRUE(first.waitFor("plant/status", "offline")) << "the broker sent the will";
    }
    Client late(broker->port(), "late");
    EXPECT_TRUE(late.waitFor("plant/status", "offline", true, 5s));
    for (const auto &m : late.messages("plant/status"))
        EXPECT_EQ(m.payload, "offline");
}

// Two gateways on one broker, each under its own base, each with its own PLC.
TEST_F(Gateway, TwoGatewaysOnOneBroker)
{
    auto simB = newSim();
    simB->setWord(Area::DB, 10, 0, 4242);
    const std::string ptyA = sim->openPty(), ptyB = simB->openPty();
    ASSERT_FALSE(ptyA.empty());
    ASSERT_FALSE(ptyB.empty());
    Client c(broker->port());
    startGateway("a", {{"press1", ptyA}});
    startGateway("b", {{"press1", ptyB}});
    EXPECT_TRUE(c.waitFor("a/status", "online"));
    EXPECT_TRUE(c.waitFor("b/status", "online"));
    EXPECT_TRUE(c.waitFor("a/press1/DB10.DW0", R"("value": 4660)"));
    EXPECT_TRUE(c.waitFor("b/press1/DB10.DW0", R"("value": 4242)"));
    c.publish("b/press1/speed/set", R"({"value": 5, "id": "to-b"})");
    ASSERT_TRUE(c.waitFor("b/press1/speed/set/result", R"("id": "to-b", "ok": true)"));
    EXPECT_EQ(simB->word(Area::DB, 10, 1), 5);
    EXPECT_EQ(sim->word(Area::DB, 10, 1), 0);
    EXPECT_TRUE(c.messages("a/press1/speed/set/result").empty());
    gateways.clear();
    simB.reset();
}

// --check: a good file prints the plan and exits 0; a bad one names file and line and exits 1.
TEST_F(Gateway, CheckOnly)
{
    writeFile(dir + "/good.yaml", gatewayConfig(1883, "plant", {{"press1", "/dev/ttyUSB0"}}));
    writeFile(dir + "/bad.yaml", "mqtt:\n  base: plant\n  colour: red\nplcs: []\n");
    Process good({S5GATEWAY_PATH, "--config", dir + "/good.yaml", "--check"}, dir + "/good.out");
    Process bad({S5GATEWAY_PATH, "--config", dir + "/bad.yaml", "--check"}, dir + "/bad.out");
    EXPECT_EQ(good.wait(), 0);
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(readFile(dir + "/good.out").find("plant/press1/speed  DB10.DW1  dec  writable"), std::string::npos);
    const std::string errors = readFile(dir + "/bad.out");
    EXPECT_NE(errors.find("bad.yaml:3: mqtt: unknown key 'colour'"), std::string::npos) << errors;
    EXPECT_NE(errors.find("bad.yaml:4: plcs: expected a non-empty list"), std::string::npos) << errors;
}

// A broker that wants a user name and password: the gateway takes its password from a file
// and never writes it to its log.
TEST_F(Gateway, PasswordFromAFile)
{
    broker.reset();
    const std::string secret = "s3cret-Pw-81";
    writeFile(dir + "/passwd", "");
    const std::string cmd = "mosquitto_passwd -b " + dir + "/passwd gw " + secret + " && mosquitto_passwd -b " +
                            dir + "/passwd viewer viewpw";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A broker started as root reads its files as the user it drops to.
    chmod(dir.c_str(), 0755);
    chmod((dir + "/passwd").c_str(), 0644);
    broker = std::make_unique<Broker>(dir, testsupport::FreeLoopbackPort(),
                                      "allow_anonymous false\npassword_file " + dir + "/passwd\n");
    ASSERT_TRUE(testsupport::Listening(broker->port()));
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    writeFile(dir + "/pw", secret + "\n");
    std::string conf = gatewayConfig(broker->port(), "plant", {{"press1", pty}});
    conf.replace(conf.find("plcs:"), 5, "  username: gw\n  password_file: " + dir + "/pw\nplcs:");
    writeFile(dir + "/gw-plant.yaml", conf);
    gateways.push_back(std::make_unique<Process>(
        std::vector<std::string>{S5GATEWAY_PATH, "--config", dir + "/gw-plant.yaml"}, dir + "/gw-plant.log"));
    Client c(broker->port(), "viewer", "viewer", "viewpw");
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", R"("value": 4660, "quality": "good")"));
    EXPECT_EQ(gateways.back()->stop(), 0);
    EXPECT_EQ(readFile(dir + "/gw-plant.log").find(secret), std::string::npos);
}
