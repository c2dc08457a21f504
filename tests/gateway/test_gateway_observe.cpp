// s5gateway seen from outside: the status page, /api/status and /metrics over HTTP (checked
// by promtool and scraped by a real Prometheus), basic auth, hostile requests, systemd's
// notifications with a watchdog and a hung worker, <base>/health, a PLC's line trace, and
// the page in headless Chromium. Every partner is a Debian program on loopback.
#include "gateway_fixture.h"
#include "status_page.h"
#include "config.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <regex>
#include <tuple>

using namespace std::chrono_literals;
using namespace gwtest;
using s5sim::Area;

namespace {

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request as given (request line and headers, hostile or not), the whole reply back.
HttpReply rawHttp(int port, const std::string &request)
{
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return reply;
    }
    (void)!::write(fd, request.data(), request.size());
    std::string all;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end);
    reply.body = end == std::string::npos ? "" : all.substr(end + 4);
    if (all.compare(0, 9, "HTTP/1.1 ") == 0)
        reply.status = std::atoi(all.c_str() + 9);
    return reply;
}

HttpReply httpGet(int port, const std::string &path, const std::string &headers = "")
{
    return rawHttp(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

// Waits (bounded) until `check` holds, looking every 50 ms.
template <typename F>
bool eventually(F check, std::chrono::milliseconds bound = kWait)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms); // an outside program's state; bounded above
    }
}

// The output of a command run through the shell (stdout and stderr) and its exit status.
std::pair<int, std::string> run(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {-1, ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The fixture's file with an http section and, on each PLC, a KG item (DB10.DW4, DW5) scaled
// to a level in percent.
std::string withHttp(std::string config, const std::string &http)
{
    const std::string item = "      - DB10.DW0\n";
    const std::string more = "      - {name: level, operand: DB10.DW4, format: kg}\n"
                             "      - {name: flow, operand: DB10.DW6, scale: {raw: [0, 27648], value: [0, 100]}, unit: \"%\"}\n";
    for (size_t at = config.find(item); at != std::string::npos; at = config.find(item, at + more.size() + item.size())) {
        config.insert(at, more);
    }
    return config.replace(config.find("plcs:\n"), 6, "http:\n" + http + "plcs:\n");
}

// The PLC stops answering (its pty stays ours: a closed one's number may go to another
// program's pty, which the gateway would then open).
void silence(s5sim::Simulator &sim)
{
    for (int i = 0; i < 5000; ++i) // far more than the test's telegrams
        sim.injectFault({s5sim::FaultKind::SilentStx, 0, {}, 0, 0});
}

// "press1 on line, two items read": the status JSON says so.
bool has(const HttpReply &r, const std::string &part)
{
    return r.status == 200 && r.body.find(part) != std::string::npos;
}

class Observe : public Gateway {
protected:
    void SetUp() override
    {
        Gateway::SetUp();
        int high = 0, low = 0; // 1.25 as KG; 13824 of 27648 is 50 %
        RK512_DoubleToKG(1.25, &high, &low);
        sim->setWord(Area::DB, 10, 4, static_cast<uint16_t>(high));
        sim->setWord(Area::DB, 10, 5, static_cast<uint16_t>(low));
        sim->setWord(Area::DB, 10, 6, 13824);
        sim2 = newSim();
        sim2->setWord(Area::DB, 10, 0, 777);
        httpPort = testsupport::FreeLoopbackPort();
    }
    void TearDown() override
    {
        Gateway::TearDown();
        sim2.reset();
    }
    // Two PLCs on simulators, the page on httpPort.
    Process &startTwo(const std::string &extraHttp = "")
    {
        const std::string pty1 = sim->openPty(), pty2 = sim2->openPty();
        EXPECT_FALSE(pty1.empty() || pty2.empty());
        return startGatewayWith(
            "plant", withHttp(gatewayConfig(broker->port(), "plant", {{"press1", pty1}, {"press2", pty2}}),
                              "  listen: \"127.0.0.1:" + std::to_string(httpPort) + "\"\n" + extraHttp));
    }
    bool bothOnline()
    {
        return eventually([&] {
            const auto r = httpGet(httpPort, "/api/status");
            return has(r, R"("plcs_online": 2)") && has(r, R"("value": "777")") && has(r, R"("value": "4660")");
        });
    }
    std::unique_ptr<s5sim::Simulator> sim2;
    int httpPort = 0;
};

} // namespace

// /api/status and /metrics follow the PLCs: both on line with their values, then one taken
// off line with its reason; the metrics pass promtool; nothing a client sends comes back.
TEST_F(Observe, StatusAndMetricsFollowThePlcs)
{
    startTwo();
    ASSERT_TRUE(bothOnline()) << httpGet(httpPort, "/api/status").body;
    const HttpReply status = httpGet(httpPort, "/api/status");
    EXPECT_NE(status.head.find("Content-Type: application/json"), std::string::npos);
    for (const char *part : {R"("name": "press1", "device": ")", R"("cycle_ms": 100)", R"("value": "KT 000.0")",
                             R"("name": "level", "operand": "DB10.DW4", "value": "KG +0.1250000+01")",
                             R"("name": "flow", "operand": "DB10.DW6", "value": "50 %")",
                             R"("quality": "good")", R"("name": "ghost")", R"("error": 2510)", R"("connected": true)"})
        EXPECT_NE(status.body.find(part), std::string::npos) << part << "\n" << status.body;

    HttpReply metrics;
    ASSERT_TRUE(eventually([&] {
        metrics = httpGet(httpPort, "/metrics");
        return has(metrics, "s5gateway_plc_online{plc=\"press2\"} 1");
    }));
    for (const char *part : {"s5gateway_info{version=\"", "s5gateway_mqtt_connected 1",
                             "s5gateway_plc_jobs_total{plc=\"press1\",result=\"ok\"} ",
                             "s5gateway_plc_read_cycle_duration_seconds_bucket{plc=\"press1\",le=\"+Inf\"} ",
                             "s5gateway_plc_items{plc=\"press1\",quality=\"bad\"} 1",
                             "# TYPE s5gateway_plc_naks_total counter"})
        EXPECT_NE(metrics.body.find(part), std::string::npos) << part;
    EXPECT_EQ(metrics.body.find("_ms"), std::string::npos) << "base units only";
    // Every job of the link in the job-duration histogram (the PLC's reads of 100 ms cycles are
    // quick ones: most within 100 ms).
    std::smatch jobs, quick;
    ASSERT_TRUE(std::regex_search(metrics.body, jobs,
                                  std::regex(R"(s5gateway_plc_job_duration_seconds_count\{plc="press1"\} (\d+))")));
    ASSERT_TRUE(std::regex_search(
        metrics.body, quick, std::regex(R"(s5gateway_plc_job_duration_seconds_bucket\{plc="press1",le="0.1"\} (\d+))")));
    EXPECT_GT(std::stoll(jobs[1]), 0);
    EXPECT_GT(std::stoll(quick[1]) * 2, std::stoll(jobs[1]));
    writeFile(dir + "/metrics.txt", metrics.body);
    const auto [rc, out] = run(std::string(PROMTOOL_PATH) + " check metrics < " + dir + "/metrics.txt");
    EXPECT_EQ(rc, 0) << out;

    silence(*sim2); // press2 stops answering
    HttpReply off;
    ASSERT_TRUE(eventually([&] {
        off = httpGet(httpPort, "/api/status");
        return has(off, R"("name": "press2")") && has(off, R"("plcs_online": 1)");
    })) << off.body;
    EXPECT_TRUE(std::regex_search(off.body, std::regex(R"("name": "press2".*"state": "offline", "reason": "[^"]+")")))
        << off.body;
    EXPECT_TRUE(eventually([&] { return has(httpGet(httpPort, "/metrics"), "s5gateway_plc_online{plc=\"press2\"} 0"); }));

    // Hostile requests: the path and headers never come back; only GET and HEAD.
    const std::string evil = "<script>alert(1)</script>";
    for (const std::string &path : std::vector<std::string>{"/" + evil, "/api/status/%3Cscript%3E", "/metrics?" + evil, "/..%2F..%2Fetc%2Fpasswd",
                                    "/" + std::string(3000, 'A')}) {
        const HttpReply r = httpGet(httpPort, path, "X-Evil: " + evil + "\r\nReferer: " + evil + "\r\n");
        EXPECT_TRUE(r.status == 404 || r.status == 200 || r.status == 414) << path << " " << r.status;
        EXPECT_EQ(r.body.find("script>"), std::string::npos) << path;
        EXPECT_EQ(r.head.find("script>"), std::string::npos) << path;
    }
    EXPECT_EQ(httpGet(httpPort, "/" + evil).status, 404);
    EXPECT_EQ(httpGet(httpPort, "/" + evil).body, "not found\n");
    EXPECT_EQ(rawHttp(httpPort, "POST /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc")
                  .status,
              405);
    EXPECT_EQ(rawHttp(httpPort, "GARBAGE\r\n\r\n").status == 200, false);
    const HttpReply head = rawHttp(httpPort, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // The gateway is still there.
    EXPECT_TRUE(has(httpGet(httpPort, "/"), "<title>s5gateway</title>"));
}

// A gateway that speaks Sparkplug B only has no JSON connection: the page and the metrics
// show the Sparkplug node's.
TEST_F(Observe, SparkplugOnlyShowsItsOwnConnection)
{
    const std::string pty = sim->openPty();
    ASSERT_FALSE(pty.empty());
    std::string config = withHttp(gatewayConfig(broker->port(), "plant", {{"press1", pty}}),
                                  "  listen: \"127.0.0.1:" + std::to_string(httpPort) + "\"\n");
    config.replace(config.find("  base: plant\n"), 14, "  base: plant\n  payload: sparkplug\n");
    config.replace(config.find("plcs:\n"), 6, "sparkplug: {group: works}\nplcs:\n");
    startGatewayWith("plant", config);
    EXPECT_TRUE(eventually([&] { return has(httpGet(httpPort, "/api/status"), R"("connected": true)"); }))
        << httpGet(httpPort, "/api/status").body;
    EXPECT_TRUE(has(httpGet(httpPort, "/metrics"), "s5gateway_mqtt_connected 1"));
}

// A gateway of a few hundred lines holds more than 1024 descriptors (each line its port and
// wake events). Here it starts with 1100 taken, so that every socket it makes is numbered
// above them: the broker connections (JSON and Sparkplug B), the status page's listener and
// its connections, and a write that comes in over MQTT all still work.
TEST_F(Observe, SocketsNumberedAbove1024)
{
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 1400)
        GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
    Client c(broker->port()); // the test's own client waits with select(): its socket comes first
    const rlimit before = files;
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    std::vector<int> taken; // inherited by the gateway (no close-on-exec)
    for (int i = 0; i < 1100; ++i)
        taken.push_back(::open("/dev/null", O_RDONLY));
    ASSERT_GT(taken.back(), 1024);

    const std::string pty1 = sim->openPty(), pty2 = sim2->openPty();
    std::string config = withHttp(gatewayConfig(broker->port(), "plant", {{"press1", pty1}, {"press2", pty2}}),
                                  "  listen: \"127.0.0.1:" + std::to_string(httpPort) + "\"\n");
    config.replace(config.find("  base: plant\n"), 14, "  base: plant\n  payload: both\n");
    config.replace(config.find("plcs:\n"), 6, "sparkplug: {group: works}\nplcs:\n");
    startGatewayWith("plant", config);
    for (const int fd : taken)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_TRUE(bothOnline()) << httpGet(httpPort, "/api/status").body;
    EXPECT_TRUE(c.waitFor("plant/press1/DB10.DW0", "4660"));
    EXPECT_TRUE(c.waitFor("plant/status", "online"));
    EXPECT_TRUE(c.waitCount("spBv1.0/works/NBIRTH/plant", "", 1));
    c.publish("plant/press2/speed/set", "{\"value\": 321, \"id\": \"w1\"}");
    EXPECT_TRUE(c.waitFor("plant/press2/speed/set/result", R"("ok": true)"));
    EXPECT_EQ(sim2->word(Area::DB, 10, 1), 321);
}

// A real Prometheus scrapes the gateway and answers a query for one PLC's on-line state.
TEST_F(Observe, PrometheusScrapesIt)
{
    startTwo();
    ASSERT_TRUE(bothOnline());
    const int promPort = testsupport::FreeLoopbackPort();
    writeFile(dir + "/prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                                       "  - job_name: s5gateway\n    static_configs:\n      - targets: ['127.0.0.1:" +
                                           std::to_string(httpPort) + "']\n");
    Process prometheus({PROMETHEUS_PATH, "--config.file=" + dir + "/prometheus.yml",
                        "--storage.tsdb.path=" + dir + "/tsdb", "--web.listen-address=127.0.0.1:" + std::to_string(promPort),
                        "--log.level=warn"},
                       dir + "/prometheus.log");
    HttpReply answer;
    const bool got = eventually(
        [&] {
            answer = httpGet(promPort, "/api/v1/query?query=s5gateway_plc_online%7Bplc%3D%22press1%22%7D");
            return has(answer, R"("status":"success")") && has(answer, R"("plc":"press1")") &&
                   answer.body.find(R"(,"1"]})") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(got) << answer.status << " " << answer.body << "\n" << readFile(dir + "/prometheus.log");
    const HttpReply targets = httpGet(promPort, "/api/v1/targets");
    EXPECT_NE(targets.body.find(R"("health":"up")"), std::string::npos) << targets.body;
}

// With a password file: every path asks for basic auth, a wrong password or user is refused,
// and the password shows nowhere. A file others may read, or a listener off loopback without
// a password, keeps the gateway from starting, saying why.
TEST_F(Observe, BasicAuthAndRefusals)
{
    const std::string secret = "s3cret-Ω-pass";
    writeFile(dir + "/http.pw", secret + "\n");
    chmod((dir + "/http.pw").c_str(), 0600);
    startTwo("  user: viewer\n  password_file: " + dir + "/http.pw\n");
    ASSERT_TRUE(eventually([&] { return httpGet(httpPort, "/").status == 401; }));
    const auto basic = [](const std::string &userPass) {
        static const char *const b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int val = 0, bits = -6;
        for (const unsigned char c : userPass) {
            val = (val << 8) + c;
            bits += 8;
            while (bits >= 0) {
                out += b64[(val >> bits) & 0x3F];
                bits -= 6;
            }
        }
        if (bits > -6)
            out += b64[((val << 8) >> (bits + 8)) & 0x3F];
        while (out.size() % 4)
            out += '=';
        return "Authorization: Basic " + out + "\r\n";
    };
    EXPECT_NE(httpGet(httpPort, "/metrics").head.find("WWW-Authenticate: Basic"), std::string::npos);
    EXPECT_EQ(httpGet(httpPort, "/api/status", basic("viewer:wrong")).status, 401);
    EXPECT_EQ(httpGet(httpPort, "/api/status", basic("admin:" + secret)).status, 401);
    EXPECT_EQ(httpGet(httpPort, "/api/status", basic("viewer:" + secret + "x")).status, 401);
    EXPECT_EQ(httpGet(httpPort, "/api/status", "Authorization: Basic %%%\r\n").status, 401);
    const auto auth = basic("viewer:" + secret);
    ASSERT_TRUE(eventually([&] { return has(httpGet(httpPort, "/api/status", auth), R"("plcs_online": 2)"); }));
    for (const char *path : {"/", "/api/status", "/metrics"}) {
        const HttpReply r = httpGet(httpPort, path, auth);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << path;
    }
    EXPECT_EQ(readFile(dir + "/gw-plant.log").find(secret), std::string::npos);

    // Refused at the start (and by --check): each says why.
    const std::string pty = sim->openPty();
    const auto refused = [&](const std::string &name, const std::string &http, const std::string &why) {
        const std::string conf = dir + "/" + name + ".yaml";
        writeFile(conf, withHttp(gatewayConfig(broker->port(), name, {{"p", pty}}), http));
        Process gw({gatewayPath(), "--config", conf}, dir + "/" + name + ".log");
        EXPECT_EQ(gw.wait(), 1) << name;
        EXPECT_NE(readFile(dir + "/" + name + ".log").find(why), std::string::npos)
            << name << ": " << readFile(dir + "/" + name + ".log");
        const auto [rc, out] = run(gatewayPath() + " --check --config " + conf);
        EXPECT_EQ(rc, 1) << name;
    };
    writeFile(dir + "/open.pw", secret + "\n");
    chmod((dir + "/open.pw").c_str(), 0644);
    refused("readable", "  listen: \"127.0.0.1:" + std::to_string(httpPort) + "\"\n  password_file: " + dir + "/open.pw\n",
            "chmod 600");
    refused("exposed", "  listen: \"0.0.0.0:" + std::to_string(httpPort) + "\"\n", "needs password_file");
    refused("named", "  listen: \"localhost:8080\"\n", "numeric address");
}

// The listener's address and the metrics' label escaping, as pure functions.
TEST(ObserveText, ListenAddressesAndHostileLabels)
{
    struct Case {
        const char *text;
        bool ok;
        const char *address;
        int port;
        bool loopback;
    };
    for (const Case c : {Case{"127.0.0.1:8080", true, "127.0.0.1", 8080, true}, {"[::1]:9100", true, "::1", 9100, true},
                         {"127.3.4.5:1", true, "127.3.4.5", 1, true}, {"0.0.0.0:80", true, "0.0.0.0", 80, false},
                         {"192.168.1.2:8080", true, "192.168.1.2", 8080, false}, {"[::]:8080", true, "::", 8080, false},
                         {"localhost:8080", false, "", 0, false}, {"127.0.0.1", false, "", 0, false},
                         {"127.0.0.1:0", false, "", 0, false}, {"127.0.0.1:65536", false, "", 0, false},
                         {"::1:8080", false, "", 0, false}, {"127.0.0.1:80x", false, "", 0, false}}) {
        gateway::HttpConfig h;
        EXPECT_EQ(gateway::parseListen(c.text, h.address, h.port), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(h.address, c.address);
        EXPECT_EQ(h.port, c.port);
        EXPECT_EQ(h.loopback(), c.loopback) << c.text;
    }
    const auto parsed = gateway::parseConfig("mqtt: {base: b}\nhttp: {listen: \"[::1]:9100\"}\nplcs:\n"
                                             "  - {name: p, device: /dev/null, trace: true, items: [DB1.DW0]}\n",
                                             false);
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().message;
    EXPECT_TRUE(parsed.config.plcs.at(0).trace);
    ASSERT_TRUE(parsed.config.http);
    EXPECT_EQ(parsed.config.http->address, "::1");

    gateway::GatewayState g;
    g.version = "1.0";
    g.configPath = "/etc/a \"b\"\\c\nd.yaml";
    g.started = std::chrono::steady_clock::now();
    g.now = g.started + 5s;
    gateway::PlcState p;
    p.name = "press";
    p.device = "/dev/tty\"S0";
    p.items.push_back({"x", "DB1.DW0", "12", true, true, 0, g.started});
    g.plcs.push_back(p);
    const std::string text = gateway::metricsText(g);
    EXPECT_NE(text.find(R"(config="/etc/a \"b\"\\c\nd.yaml")"), std::string::npos) << text;
    EXPECT_NE(text.find("s5gateway_plc_last_good_read_age_seconds{plc=\"press\"} +Inf"), std::string::npos);
    const std::string file = gwtest::tempDir() + "/m.txt";
    writeFile(file, text);
    const auto [rc, out] = run(std::string(PROMTOOL_PATH) + " check metrics < " + file);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(gateway::statusJson(g).find(R"("device": "/dev/tty\"S0")"), std::string::npos);
}

namespace {

// systemd's side of sd_notify: a datagram socket of the test's own, each message with the
// time it came.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        timeval tv{0, 200000}; // the reader looks at `stop_` this often
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                const std::lock_guard lock(mutex_);
                messages_.push_back({std::chrono::steady_clock::now(), std::string(buf, static_cast<size_t>(n))});
            }
        });
    }
    ~NotifySocket()
    {
        stop_ = true;
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    struct Message {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::vector<Message> messages()
    {
        const std::lock_guard lock(mutex_);
        return messages_;
    }
    bool waitFor(const std::string &part, std::chrono::milliseconds bound = kWait)
    {
        return eventually(
            [&] {
                for (const auto &m : messages())
                    if (m.text.find(part) != std::string::npos)
                        return true;
                return false;
            },
            bound);
    }
    int count(const std::string &part)
    {
        int n = 0;
        for (const auto &m : messages())
            n += m.text.find(part) != std::string::npos;
        return n;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// The environment of the children started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char *name_;
};

} // namespace

// READY=1 with a status line once the broker is connected, STATUS= as PLCs come and go,
// WATCHDOG=1 every half interval; a worker that hangs stops the pings within twice the
// interval (systemd would restart the gateway), and the stop says STOPPING=1.
TEST_F(Observe, SystemdReadinessStatusAndWatchdog)
{
    NotifySocket notify(dir + "/notify");
    const ScopedEnv socket("NOTIFY_SOCKET", dir + "/notify");
    const ScopedEnv watchdog("WATCHDOG_USEC", "2000000");
    const ScopedEnv hang("S5GATEWAY_TEST_HANG_FILE", dir + "/hang");
    Process &gw = startTwo();
    ASSERT_TRUE(notify.waitFor("READY=1"));
    EXPECT_NE(notify.messages().front().text.find("READY=1\nSTATUS="), std::string::npos);
    ASSERT_TRUE(notify.waitFor("STATUS=2 of 2 PLCs on line, broker connected"));
    ASSERT_TRUE(eventually([&] { return notify.count("WATCHDOG=1") >= 3; }));

    writeFile(dir + "/hang", "press2\n");
    const auto hungAt = std::chrono::steady_clock::now();
    // Two intervals and more: the pings have stopped by then, and none come after.
    std::this_thread::sleep_for(7s); // the time under test: no ping may come in it
    std::chrono::steady_clock::time_point lastPing{};
    for (const auto &m : notify.messages())
        if (m.text == "WATCHDOG=1")
            lastPing = m.at;
    EXPECT_LT(lastPing - hungAt, 4s) << "pings went on after the worker hung";
    EXPECT_NE(readFile(dir + "/gw-plant.log").find("plc press2: its worker does not come round"), std::string::npos);

    EXPECT_EQ(gw.stop(), 0);
    EXPECT_TRUE(notify.waitFor("STOPPING=1"));
}

// <base>/health (retained) at the start; the line trace asked for on <plc>/trace/set shows
// decoded telegrams on <plc>/trace and in the status.
TEST_F(Observe, HealthAndLineTrace)
{
    Client c(broker->port());
    startTwo();
    ASSERT_TRUE(bothOnline());
    Client late(broker->port(), "late"); // the health is retained
    ASSERT_TRUE(late.waitFor("plant/health", R"("plcs": 2)", true));
    const auto health = late.messages("plant/health").back().payload;
    for (const char *part : {R"("uptime_s": )", R"("rss_bytes": )", R"("plcs_online": )", R"("queued_writes": 0)"})
        EXPECT_NE(health.find(part), std::string::npos) << health;
    EXPECT_EQ(c.count("plant/press1/trace", "FETCH"), 0) << "no trace before it is asked for";

    c.publish("plant/press1/trace/set", "5");
    ASSERT_TRUE(c.waitFor("plant/press1/trace", R"("dir": "sent", "text": "FETCH DB10 DW0 n=)"));
    EXPECT_TRUE(c.waitFor("plant/press1/trace", R"("dir": "received", "text": "reaction ok, data )"));
    for (const auto &m : c.messages("plant/press1/trace"))
        EXPECT_FALSE(m.retained);
    EXPECT_TRUE(has(httpGet(httpPort, "/api/status"), R"("text": "FETCH DB10 DW0 n=)"));
    EXPECT_EQ(c.count("plant/press2/trace", "FETCH"), 0) << "the other PLC is not traced";
    // It ends by itself after its time.
    const std::regex press1Traced(R"("name": "press1", "device"[^\[]*"tracing": true)");
    EXPECT_TRUE(std::regex_search(httpGet(httpPort, "/api/status").body, press1Traced));
    ASSERT_TRUE(eventually([&] { return !std::regex_search(httpGet(httpPort, "/api/status").body, press1Traced); }, 20s));
    const int after = c.count("plant/press1/trace", "FETCH");
    std::this_thread::sleep_for(1s); // the time under test: no more trace lines in it
    EXPECT_EQ(c.count("plant/press1/trace", "FETCH"), after);
}

// The page in a real browser: headless Chromium loads it while press2 is off line and its
// DOM (after the page's own update from /api/status) shows the reason and the values; a
// screenshot stays in the build tree.
TEST_F(Observe, PageInHeadlessChromium)
{
    startTwo();
    ASSERT_TRUE(bothOnline());
    silence(*sim2);
    ASSERT_TRUE(eventually([&] { return has(httpGet(httpPort, "/api/status"), R"("plcs_online": 1)"); }));
    const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
    const std::string flags = std::string(CHROMIUM_PATH) +
                              " --headless --no-sandbox --disable-gpu --no-first-run --disable-sync"
                              " --disable-background-networking --disable-component-update --disable-default-apps"
                              " --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' --user-data-dir=" +
                              dir + "/chromium --virtual-time-budget=4000 --window-size=1100,900 ";
    // The DOM once the page's own fetch has filled it in: on a busy machine the browser may
    // dump it before the answer came, so it is asked again (three times at most).
    int rc = -1;
    std::string dom;
    for (int attempt = 0; attempt < 3 && dom.find("1 of 2 PLCs on line") == std::string::npos; ++attempt)
        std::tie(rc, dom) = run(flags + "--dump-dom " + url);
    ASSERT_EQ(rc, 0) << dom;
    const std::string reason = R"(<div class="reason">)";
    const size_t press2 = dom.find(R"(data-plc="press2")");
    ASSERT_NE(press2, std::string::npos) << dom;
    EXPECT_NE(dom.find("off line", press2), std::string::npos);
    EXPECT_NE(dom.find(reason, press2), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<td class="v">4660</td>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<td class="v">KT 000.0</td>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<td class="v">KG +0.1250000+01</td>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<td class="v">50 %</td>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find("1 of 2 PLCs on line"), std::string::npos) << dom;
    const std::string shot = std::string(ARTEFACT_DIR) + "/status-page.png";
    std::remove(shot.c_str());
    const auto [src, sout] = run(flags + "--screenshot=" + shot + " " + url);
    EXPECT_EQ(src, 0) << sout;
    struct stat st {};
    EXPECT_EQ(stat(shot.c_str(), &st), 0) << sout;
    EXPECT_GT(st.st_size, 10000);
}
