// s5gateway under load: PLCS simulated PLCs (default 32) with ITEMS items each (default 64)
// on one gateway and one mosquitto broker on loopback. Prints the time from a change in a
// simulator's memory to its message at a subscriber (median, 99th percentile) next to the
// poll cycle, the messages per second when every item changes every cycle, and the
// gateway's CPU time and memory; then, side by side on the same simulators, the CPU of the
// library polling the same items alone (a child process on the C API, no MQTT), and the time
// a scrape of the gateway's /metrics takes with those PLCs and with 256 PLCs.
//   gateway_bench [PLCS] [ITEMS] [CYCLE_MS] [SECONDS]
//   gateway_bench --library-alone CYCLE_MS ITEMS SECONDS DEVICE...   (the child)
#include "s5sim/simulator.h"
#include "../tests/support/child_process.h"
#include "bench_support.h"

#include <mosquitto.h>
#include <sondrik.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process in seconds, and its resident memory in kB.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const size_t close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Subscriber {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> value; // topic -> last good value
    std::map<std::string, Clock::time_point> arrived;
    std::atomic<long> messages{0};
};

void onMessage(mosquitto *, void *user, const mosquitto_message *m)
{
    auto *s = static_cast<Subscriber *>(user);
    const std::string payload(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    const auto now = Clock::now();
    s->messages++;
    const size_t v = payload.find("\"value\": ");
    if (v == std::string::npos || payload.find("\"good\"") == std::string::npos)
        return;
    const std::lock_guard lock(s->mutex);
    s->value[m->topic] = std::atoi(payload.c_str() + v + 9);
    s->arrived[m->topic] = now;
    s->changed.notify_all();
}

double percentile(std::vector<double> v, double p);

// GET path from 127.0.0.1:port; the body ("" on failure).
std::string httpGet(int port, const std::string &path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string all;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                all.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const size_t body = all.find("\r\n\r\n");
    return body == std::string::npos ? "" : all.substr(body + 4);
}

// The sum of one counter over all PLCs in a /metrics text.
double metricSum(const std::string &text, const std::string &name)
{
    double sum = 0;
    for (size_t at = text.find("\n" + name + "{"); at != std::string::npos; at = text.find("\n" + name + "{", at + 1)) {
        const size_t space = text.find(' ', at + 1);
        sum += std::atof(text.c_str() + space + 1);
    }
    return sum;
}

// Scrapes /metrics `n` times; prints the median and the longest.
void timeScrapes(int port, int plcs, int n)
{
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        bytes = httpGet(port, "/metrics").size();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("  a scrape of /metrics with %d PLCs: median %.2f ms, longest %.2f ms (%zu bytes)\n", plcs,
                percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()), bytes);
}

// The library alone: the same items read on the same lines at the same cycle through the C
// API, nothing else. As in the gateway, each line has a thread that asks for a read of its
// items every CYCLE_MS (start to start) and sleeps in the library's wait until it is done;
// the library's own cyclic polling would pause CYCLE_MS after each telegram instead and so
// read less often. Prints the reads done.
int libraryAlone(int argc, char **argv)
{
    const int cycleMs = std::atoi(argv[2]);
    const int items = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    for (int i = 5; i < argc; ++i) {
        const auto ch = static_cast<short>(i - 5);
        RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0);
        RK512_SetCommDevice(ch, argv[i]);
        RK512_SetParam(ch, 1000, 0, 5000, 2, true, false);
        for (int k = 0; k < items; ++k)
            RK512_AddItem(ch, 1, RK512_AREA_DW, 10, static_cast<short>(k), 1); // on request
        RK512_SetActivePage(ch, 1);
        if (!RK512_OpenComm(ch) || !RK512_StartPolling(ch))
            return 1;
    }
    std::atomic<long long> reads{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> lines;
    for (int i = 5; i < argc; ++i)
        lines.emplace_back([&, ch = static_cast<short>(i - 5)] {
            for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(cycleMs)) {
                if (RK512_WaitPageRead(ch, static_cast<uint32_t>(cycleMs)))
                    ++reads;
                std::this_thread::sleep_until(std::max(next + std::chrono::milliseconds(cycleMs), Clock::now()));
            }
        });
    for (auto &t : lines)
        t.join();
    for (int i = 5; i < argc; ++i)
        RK512_CloseComm(static_cast<short>(i - 5));
    std::printf("%lld\n", reads.load());
    return 0;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 4 && std::string(argv[1]) == "--library-alone")
        return libraryAlone(argc, argv);
    const int plcs = argc > 1 ? std::atoi(argv[1]) : 32;
    const int items = argc > 2 ? std::atoi(argv[2]) : 64;
    const int cycleMs = argc > 3 ? std::atoi(argv[3]) : 500;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
    char tmpl[] = "/tmp/s5gw-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const int port = testsupport::FreeLoopbackPort();
    {
        std::ofstream(dir + "/mosquitto.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    }
    pid_t broker = testsupport::SpawnLogged({MOSQUITTO_PATH, "-c", dir + "/mosquitto.conf"}, dir + "/broker.log",
                                            testsupport::LogMode::Truncate);
    for (int i = 0; i < 500 && !testsupport::Listening(static_cast<uint16_t>(port)); ++i)
        std::this_thread::sleep_for(10ms);

    // The PLCs: paced at 9600 baud like a real line.
    std::vector<std::unique_ptr<s5sim::Simulator>> sims;
    std::vector<std::string> ptys;
    const int httpPort = testsupport::FreeLoopbackPort();
    std::ostringstream conf;
    conf << "mqtt:\n  host: 127.0.0.1\n  port: " << port << "\n  base: bench\nhttp:\n  listen: \"127.0.0.1:" << httpPort
         << "\"\nplcs:\n";
    for (int p = 0; p < plcs; ++p) {
        s5sim::Options o;
        o.paceBaud = 9600;
        o.keepLog = false;
        sims.push_back(std::make_unique<s5sim::Simulator>(o));
        const std::string pty = sims.back()->openPty();
        ptys.push_back(pty);
        conf << "  - name: plc" << p << "\n    device: " << pty << "\n    cycle_ms: " << cycleMs << "\n    items:\n";
        for (int i = 0; i < items; ++i)
            conf << "      - DB10.DW" << i << "\n";
    }
    std::ofstream(dir + "/gateway.yaml") << conf.str();

    mosquitto_lib_init();
    Subscriber sub;
    mosquitto *mosq = mosquitto_new("bench-sub", true, &sub);
    mosquitto_message_callback_set(mosq, onMessage);
    mosquitto_connect(mosq, "127.0.0.1", port, 30);
    mosquitto_subscribe(mosq, nullptr, "bench/+/+", 0);
    mosquitto_loop_start(mosq);

    pid_t gw = testsupport::SpawnLogged({S5GATEWAY_PATH, "--config", dir + "/gateway.yaml"}, dir + "/gateway.log",
                                        testsupport::LogMode::Truncate);
    const size_t total = static_cast<size_t>(plcs * items);
    {
        std::unique_lock lock(sub.mutex);
        if (!sub.changed.wait_for(lock, 120s, [&] { return sub.value.size() >= total; })) {
            std::fprintf(stderr, "only %zu of %zu items arrived; gateway log in %s\n", sub.value.size(), total,
                         dir.c_str());
            return 1;
        }
    }
    std::printf("gateway_bench: %d PLCs x %d items (DB10.DW0..), cycle %d ms, lines paced at 9600 baud\n", plcs,
                items, cycleMs);

    // Latency: one change at a time at a random item, spread over the cycle.
    std::mt19937 rng(42);
    std::vector<double> latencies;
    const auto latencyEnd = Clock::now() + std::chrono::seconds(seconds / 2);
    const double cpu0 = cpuSeconds(gw);
    const auto wall0 = Clock::now();
    const double cycles0 = metricSum(httpGet(httpPort, "/metrics"), "s5gateway_plc_read_cycles_total");
    uint16_t next = 1000;
    while (Clock::now() < latencyEnd) {
        // One change on every PLC at once, at a random item and a random moment of the cycle.
        std::vector<std::pair<std::string, uint16_t>> changes;
        const uint16_t v = ++next;
        const auto t0 = Clock::now();
        for (int p = 0; p < plcs; ++p) {
            const int i = static_cast<int>(rng() % static_cast<unsigned>(items));
            changes.push_back({"bench/plc" + std::to_string(p) + "/DB10.DW" + std::to_string(i), v});
            sims[static_cast<size_t>(p)]->setWord(s5sim::Area::DB, 10, i, v);
        }
        std::unique_lock lock(sub.mutex);
        sub.changed.wait_for(lock, std::chrono::milliseconds(cycleMs * 10 + 5000), [&] {
            return std::all_of(changes.begin(), changes.end(), [&](const auto &c) { return sub.value[c.first] == c.second; });
        });
        for (const auto &c : changes)
            if (sub.value[c.first] == c.second)
                latencies.push_back(std::chrono::duration<double, std::milli>(sub.arrived[c.first] - t0).count());
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned>(cycleMs)));
    }
    const double cpuLatency = cpuSeconds(gw) - cpu0;
    const double wallLatency = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double gatewayReads =
        (metricSum(httpGet(httpPort, "/metrics"), "s5gateway_plc_read_cycles_total") - cycles0) / wallLatency / plcs;

    // Throughput: every item changes every cycle.
    const long m0 = sub.messages.load();
    const double cpu1 = cpuSeconds(gw);
    const auto t1 = Clock::now();
    const auto flatEnd = t1 + std::chrono::seconds(seconds / 2);
    while (Clock::now() < flatEnd) {
        ++next;
        for (auto &s : sims)
            for (int i = 0; i < items; ++i)
                s->setWord(s5sim::Area::DB, 10, i, static_cast<uint16_t>(next + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(cycleMs));
    }
    const double flatSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    const double cpuFlat = cpuSeconds(gw) - cpu1;
    const long rss = benchsupport::StatusField("VmRSS", gw);
    const double rate = static_cast<double>(sub.messages.load() - m0) / flatSeconds;

    std::printf("  change to message: median %.0f ms, p99 %.0f ms (%zu changes; poll cycle %d ms)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size(), cycleMs);
    std::printf("  every item changing every cycle: %.0f messages/s (%zu items)\n", rate, total);
    std::printf("  gateway CPU: %.1f %% of one core while changes trickle, %.1f %% with every item changing\n",
                100.0 * cpuLatency / wallLatency, 100.0 * cpuFlat / flatSeconds);
    std::printf("  gateway memory: %ld kB resident\n", rss);
    timeScrapes(httpPort, plcs, 50);
    testsupport::StopChild(gw);

    // The library alone on the same lines, with changes trickling as in the first part.
    {
        std::vector<std::string> args{argv[0], "--library-alone", std::to_string(cycleMs), std::to_string(items),
                                      std::to_string(seconds / 2 + 2)};
        args.insert(args.end(), ptys.begin(), ptys.end());
        pid_t alone = testsupport::SpawnLogged(args, dir + "/alone.log", testsupport::LogMode::Truncate);
        std::this_thread::sleep_for(2s); // its start (opening the lines) is not measured
        const double c0 = cpuSeconds(alone);
        const auto w0 = Clock::now();
        const auto end = w0 + std::chrono::seconds(seconds / 2 - 1);
        while (Clock::now() < end) {
            const uint16_t v = ++next;
            for (int p = 0; p < plcs; ++p)
                sims[static_cast<size_t>(p)]->setWord(s5sim::Area::DB, 10,
                                                      static_cast<int>(rng() % static_cast<unsigned>(items)), v);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned>(cycleMs)));
        }
        const double aloneCpu = 100.0 * (cpuSeconds(alone) - c0) / std::chrono::duration<double>(Clock::now() - w0).count();
        testsupport::WaitChild(alone, 60s);
        const double gatewayCpu = 100.0 * cpuLatency / wallLatency;
        const double aloneReads = [&] {
            std::ifstream in(dir + "/alone.log");
            double n = 0;
            in >> n;
            return n;
        }() / (seconds / 2 + 2) / plcs;
        std::printf("  the library polling the same items alone: %.1f %% of one core at %.2f reads/s a line; the "
                    "gateway %.1f %% at %.2f reads/s a line: %.2fx the CPU, %.2fx a read\n",
                    aloneCpu, aloneReads, gatewayCpu, gatewayReads, aloneCpu > 0 ? gatewayCpu / aloneCpu : 0.0,
                    aloneCpu > 0 && gatewayReads > 0 ? (gatewayCpu / gatewayReads) / (aloneCpu / aloneReads) : 0.0);
    }

    // The metrics of 256 PLCs (4 items each, on lines of their own).
    {
        std::vector<std::unique_ptr<s5sim::Simulator>> many;
        std::ostringstream c;
        const int manyHttp = testsupport::FreeLoopbackPort();
        c << "mqtt:\n  host: 127.0.0.1\n  port: " << port << "\n  base: bench256\nhttp:\n  listen: \"127.0.0.1:"
          << manyHttp << "\"\nplcs:\n";
        for (int p = 0; p < 256; ++p) {
            s5sim::Options o;
            o.keepLog = false;
            many.push_back(std::make_unique<s5sim::Simulator>(o));
            c << "  - name: plc" << p << "\n    device: " << many.back()->openPty()
              << "\n    cycle_ms: 1000\n    items: [DB10.DW0, DB10.DW1, DB10.DW2, DB10.DW3]\n";
        }
        std::ofstream(dir + "/gateway256.yaml") << c.str();
        pid_t gw256 = testsupport::SpawnLogged({S5GATEWAY_PATH, "--config", dir + "/gateway256.yaml"},
                                               dir + "/gateway256.log", testsupport::LogMode::Truncate);
        const auto until = Clock::now() + 60s;
        bool up = false;
        while (!up && Clock::now() < until) {
            up = httpGet(manyHttp, "/api/status").find("\"plcs_online\": 256") != std::string::npos;
            if (!up)
                std::this_thread::sleep_for(200ms); // the start of 256 PLCs; bounded
        }
        if (up) {
            timeScrapes(manyHttp, 256, 50);
        } else {
            std::ifstream log(dir + "/gateway256.log");
            std::string line, last;
            while (std::getline(log, line))
                if (line.find("http") != std::string::npos || line.find("error") != std::string::npos)
                    last += "\n    " + line;
            const std::string status = httpGet(manyHttp, "/api/status");
            const size_t at = status.find("\"plcs_online\"");
            std::printf("  the gateway with 256 PLCs did not have them all on line within 60 s (%s; its log ends: %s)\n",
                        at == std::string::npos ? "no status" : status.substr(at, 24).c_str(), last.c_str());
        }
        testsupport::StopChild(gw256);
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    sims.clear();
    testsupport::StopChild(broker);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
