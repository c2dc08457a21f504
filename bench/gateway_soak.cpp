// The gateway's soak: s5gateway (the program) with four simulated PLCs on pseudo-terminals and
// a mosquitto broker (Debian) on a free loopback port, for SECONDS. Meanwhile:
//   - writes come from MQTT at a steady rate (QoS 1 unless asked for 2, each with an id and the next value of a
//     counter per PLC, to the PLC's writable item DB10.DW0);
//   - the PLCs fail and return: one stops serving its line now and then and comes back on a
//     new pseudo-terminal (the gateway's device is a symbolic link that then points there),
//     the others go silent for a few seconds, and now and then one refuses a telegram;
//   - the broker is stopped and started again (its sessions kept on disk) every 30-60 s,
//     in runs of 5 minutes or more every 1-3 min; it is not there yet when the gateway starts;
//   - every 15 s the gateway in turn reads its file again (SIGHUP; one PLC's settings change,
//     so that PLC stops and starts under load) or is stopped (SIGTERM) and started again; the
//     writes sent while it is away are queued by the broker and answered "not written";
//   - a second gateway shares the broker and the base (each with a status topic of its own)
//     and has the last PLC; it runs on through all that.
// At the end every write the broker accepted (PUBACK or PUBCOMP) must have its result message (ok true or
// false, with its id); no counter value may reach a PLC twice; a write reported done must be
// in the PLC, and a write reported failed must not reach the PLC after its result. Prints the
// figures, the gateway's resident memory after the warm-up and at the end, and exits non-zero
// on any lost or doubled write or on memory growth.
//   gateway_soak [SECONDS] [QOS]      (default 600 s, QoS 1)
#include "s5sim/simulator.h"

#include <mosquitto.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/child_process.h"
#include "bench_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPlcs = 4;
constexpr int kStoppingPlc = 0; // stops serving its line and returns on a new pty
constexpr int kWritesPerSecond = 5; // per PLC
constexpr int kWriteDb = 10;
constexpr int kMaxValue = 65000; // counter values stay unique per PLC

std::atomic<bool> running{true};
std::mutex stopLock;
std::condition_variable stopped; // wakes the sleeping threads at the end

// Sleeps `d` unless the run ends first; false when it ended.
bool Pause(Clock::duration d)
{
    std::unique_lock<std::mutex> l(stopLock);
    return !stopped.wait_for(l, d, [] { return !running.load(); });
}

int FdCount(pid_t pid)
{
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n - 2;
}

// The broker, with its sessions (subscriptions and queued QoS 1 messages) kept on disk across
// a stop, as a broker run as a service is.
struct Broker {
    std::string dir;
    int port = 0;
    pid_t pid = -1;
    bool Start()
    {
        pid = testsupport::SpawnLogged({MOSQUITTO_PATH, "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
        for (int i = 0; i < 1000 && !testsupport::Listening(static_cast<uint16_t>(port)); ++i)
            std::this_thread::sleep_for(10ms); // its start-up; bounded
        return testsupport::Listening(static_cast<uint16_t>(port));
    }
};

// One write from MQTT, by its id.
struct Write {
    int plc = 0;
    int value = 0;
    bool accepted = false; // the broker took it (PUBACK, or PUBCOMP at QoS 2)
    int results = 0;
    bool ok = false;
    Clock::time_point resultAt;
};

// What reached a PLC: per counter value, how often and when first.
struct Applied {
    int count = 0;
    Clock::time_point first, last;
};

struct Plc {
    std::unique_ptr<s5sim::Simulator> sim;
    std::string link; // the gateway's device: a symbolic link to the current pty
    std::mutex lock;
    std::map<int, Applied> applied;
};

Plc plcs[kPlcs];
std::mutex writesLock;
std::condition_variable resultCame;
std::vector<Write> writes;       // index: the number in the id
std::map<int, size_t> midToWrite; // not yet taken by the broker
long duplicateResults = 0, strayResults = 0;
bool probeAnswered = false; // the start-up probe's result came, ok
std::atomic<long> plcStops{0}, plcSilences{0}, plcRefusals{0}, brokerRestarts{0}, gatewayReloads{0},
    gatewayRestarts{0};

// The gateway process: restarted now and then; its memory is measured on the one running last.
std::mutex gatewayLock;
pid_t gatewayPid = -1;
long rssBefore = 0;
int fdsBefore = 0;
pid_t measuredPid = -1; // the gateway whose figures rssBefore and fdsBefore are
int warmUp = 10;

// Two gateways share the base: the main one ("a") has every PLC but the last, which the
// other ("b") has; each has a status topic of its own.
constexpr int kOtherGatewaysPlc = kPlcs - 1;

std::string GatewayConfig(int port, const std::string &dir, const std::string &name, int changedCycleMs)
{
    std::string conf = "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                       "\n  base: soak\n  client_id: gw-soak-" + name + "\n  status_topic: soak/gateways/" + name +
                       "\nplcs:\n";
    for (int i = 0; i < kPlcs; ++i)
        if ((i == kOtherGatewaysPlc) == (name == "b"))
        conf += "  - name: plc" + std::to_string(i) + "\n    device: " + dir + "/plc" + std::to_string(i) +
                "\n    cycle_ms: " + std::to_string(i == kOtherGatewaysPlc - 1 ? changedCycleMs : 100) +
                "\n    timeout_ms: 200\n    attempts: 2\n    reset_ms: 300\n    items:\n"
                "      - {name: w, operand: DB10.DW0, writable: true}\n"
                "      - DB10.DW1\n      - DB10.DW2\n      - DB10.DW3\n      - DB10.DW4\n";
    return conf;
}

pid_t StartGateway(const std::string &dir, const std::string &name = "a")
{
    return testsupport::SpawnLogged({S5GATEWAY_PATH, "--config", dir + "/gateway-" + name + ".yaml"},
                                    dir + "/gateway-" + name + ".log");
}

void MeasureGateway()
{
    const std::lock_guard<std::mutex> g(gatewayLock);
    rssBefore = benchsupport::StatusField("VmRSS", gatewayPid);
    fdsBefore = FdCount(gatewayPid);
    measuredPid = gatewayPid;
}

bool PointLink(Plc &p, const std::string &pty)
{
    const std::string tmp = p.link + ".new";
    unlink(tmp.c_str());
    return symlink(pty.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), p.link.c_str()) == 0;
}

void SetUpPlc(int i, const std::string &dir)
{
    Plc &p = plcs[i];
    s5sim::Options o;
    o.keepLog = false;
    p.sim = std::make_unique<s5sim::Simulator>(o);
    for (int w = 1; w < 8; ++w)
        p.sim->setWord(s5sim::Area::DB, kWriteDb, w, static_cast<uint16_t>(100 * i + w));
    p.sim->onJob([&p](const s5sim::LoggedJob &job) {
        if (job.command != 'A' || job.area != 'D' || job.db != kWriteDb || job.start != 0 || job.continuation ||
            !job.accepted || job.errorNumber != 0 || job.payload.size() < 2)
            return;
        const int v = job.payload[0] << 8 | job.payload[1];
        const std::lock_guard<std::mutex> g(p.lock);
        Applied &a = p.applied[v];
        a.last = Clock::now();
        if (a.count++ == 0)
            a.first = a.last;
    });
    p.link = dir + "/plc" + std::to_string(i);
    if (!PointLink(p, p.sim->openPty())) {
        std::fprintf(stderr, "gateway_soak: cannot set up PLC %d\n", i);
        std::exit(2);
    }
}

void OnPublish(mosquitto *, void *, int mid)
{
    const std::lock_guard<std::mutex> g(writesLock);
    auto it = midToWrite.find(mid);
    if (it == midToWrite.end())
        return;
    writes[it->second].accepted = true;
    midToWrite.erase(it);
}

void OnMessage(mosquitto *, void *, const mosquitto_message *m)
{
    const std::string payload(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    const auto now = Clock::now();
    const size_t at = payload.find("\"id\": \"w");
    const std::lock_guard<std::mutex> g(writesLock);
    if (payload.find("\"id\": \"probe\", \"ok\": true") != std::string::npos) {
        probeAnswered = true;
        resultCame.notify_all();
        return;
    }
    if (at == std::string::npos) {
        ++strayResults;
        return;
    }
    const size_t n = static_cast<size_t>(std::atol(payload.c_str() + at + 8));
    if (n >= writes.size()) {
        ++strayResults;
        return;
    }
    Write &w = writes[n];
    if (w.results++ == 0) {
        w.ok = payload.find("\"ok\": true") != std::string::npos;
        w.resultAt = now;
    } else {
        ++duplicateResults;
    }
    resultCame.notify_all();
}

void OnConnect(mosquitto *mosq, void *, int rc)
{
    if (rc == 0)
        mosquitto_subscribe(mosq, nullptr, "soak/+/w/set/result", 1);
}

// Writes at a steady rate, round robin over the PLCs.
void WriterThread(mosquitto *mosq, int qos)
{
    int next[kPlcs] = {};
    const auto period = std::chrono::microseconds(1000000 / (kWritesPerSecond * kPlcs));
    auto due = Clock::now();
    for (int turn = 0; running; ++turn) {
        const int plc = turn % kPlcs;
        const int value = ++next[plc];
        if (value > kMaxValue)
            break;
        {
            const std::lock_guard<std::mutex> g(writesLock);
            const size_t n = writes.size();
            writes.push_back(Write{plc, value, false, 0, false, {}});
            const std::string topic = "soak/plc" + std::to_string(plc) + "/w/set";
            const std::string payload =
                "{\"value\": " + std::to_string(value) + ", \"id\": \"w" + std::to_string(n) + "\"}";
            int mid = 0;
            // Queued by the client while the broker is away, sent when it is back.
            mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
            if (mid)
                midToWrite[mid] = n;
        }
        due += period;
        std::this_thread::sleep_until(due); // the rate
    }
}

// The PLCs fail and return.
void PlcFaultThread()
{
    std::mt19937 rng(77);
    while (Pause(std::chrono::milliseconds(3000 + rng() % 5000))) {
        const int i = static_cast<int>(rng() % kPlcs);
        Plc &p = plcs[i];
        const auto away = std::chrono::milliseconds(1000 + rng() % 5000);
        switch (i == kStoppingPlc && rng() % 2 ? 0 : 1 + rng() % 2) {
        case 0: // off: its line goes away; back on a new pty
            // The link goes first: the pty's number is free once the simulator stops, and
            // whatever gets it next (another program's line) must not be opened through it.
            unlink(p.link.c_str());
            p.sim->stop();
            ++plcStops;
            Pause(away);
            if (!PointLink(p, p.sim->openPty())) {
                std::fprintf(stderr, "gateway_soak: PLC %d did not come back\n", i);
                std::exit(2);
            }
            break;
        case 1: // silent: no telegram accepted for a while
            for (int k = 0; k < 100000; ++k)
                p.sim->injectFault({s5sim::FaultKind::SilentStx, 0, {}, 0, 0});
            ++plcSilences;
            Pause(away);
            p.sim->clearFaults();
            break;
        default: { // one telegram refused before it is taken on: nothing stored
            s5sim::Fault f;
            switch (rng() % 5) {
            case 0: f.kind = s5sim::FaultKind::NakStx; break;
            case 1: f.kind = s5sim::FaultKind::NakRequest; break;
            case 2: f.kind = s5sim::FaultKind::SilentRequest; break;
            case 3: // the DLE comes after the gateway's last attempt gave up (2 x 200 ms),
                    // while its link reset has the port closed: the PLC now receives a
                    // telegram the gateway never sends, and must give it up by itself
                f.kind = s5sim::FaultKind::LateDle;
                f.delayMs = 500;
                break;
            default:
                f.kind = s5sim::FaultKind::PlcError;
                f.errorNumber = 0x0A;
                break;
            }
            p.sim->injectFault(f);
            ++plcRefusals;
            break;
        }
        }
    }
}

void BrokerThread(Broker &broker, int seconds)
{
    std::mt19937 rng(99);
    const int low = seconds < 300 ? 30 : 60, high = seconds < 300 ? 60 : 180;
    while (Pause(std::chrono::seconds(low + static_cast<int>(rng() % static_cast<unsigned>(high - low))))) {
        testsupport::StopChild(broker.pid); // SIGTERM: it saves its sessions
        ++brokerRestarts;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 2000)); // away; not a wait for anything
        if (!broker.Start()) {
            std::fprintf(stderr, "gateway_soak: the broker did not start again\n");
            std::exit(2);
        }
    }
}

// The gateway reads its file again under load, or stops (SIGTERM) and starts again.
void GatewayThread(std::string dir, int port)
{
    for (int turn = 0; Pause(15s); ++turn) {
        if (turn % 2 == 0) {
            std::ofstream(dir + "/gateway-a.yaml") << GatewayConfig(port, dir, "a", turn % 4 == 0 ? 150 : 100);
            const std::lock_guard<std::mutex> g(gatewayLock);
            if (gatewayPid > 0)
                kill(gatewayPid, SIGHUP);
            ++gatewayReloads;
            continue;
        }
        {
            const std::lock_guard<std::mutex> g(gatewayLock);
            if (testsupport::StopChild(gatewayPid) != 0)
                std::fprintf(stderr, "gateway_soak: the gateway did not stop cleanly on SIGTERM\n");
            ++gatewayRestarts;
        }
        Pause(std::chrono::milliseconds(500 + turn * 137 % 1500)); // away; not a wait for anything
        {
            const std::lock_guard<std::mutex> g(gatewayLock);
            gatewayPid = StartGateway(dir);
        }
        if (Pause(std::chrono::seconds(warmUp)))
            MeasureGateway();
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const int qos = argc > 2 ? std::atoi(argv[2]) : 1;
    if (seconds <= 0 || qos < 1 || qos > 2) {
        std::fprintf(stderr, "usage: gateway_soak [SECONDS] [QOS of the writes: 1 or 2]\n");
        return 2;
    }
    char tmpl[] = "/tmp/s5gw-soak-XXXXXX";
    if (!mkdtemp(tmpl))
        return 2;
    const std::string dir = tmpl;
    // The broker drops to its own user when started as root: its store must be writable for it.
    const std::string store = dir + "/store";
    mkdir(store.c_str(), 0700);
    if (geteuid() == 0)
        if (chown(store.c_str(), 0, 0) != 0 || chmod(store.c_str(), 01777) != 0)
            return 2;
    chmod(dir.c_str(), 0755);
    Broker broker{dir, testsupport::FreeLoopbackPort()};
    std::ofstream(dir + "/mosquitto.conf") << "listener " << broker.port << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence true\npersistence_location " << store << "/\n";
    for (int i = 0; i < kPlcs; ++i)
        SetUpPlc(i, dir);
    std::ofstream(dir + "/gateway-a.yaml") << GatewayConfig(broker.port, dir, "a", 100);
    std::ofstream(dir + "/gateway-b.yaml") << GatewayConfig(broker.port, dir, "b", 100);
    // The gateways come up before the broker, as after a power cut where the broker is slower.
    gatewayPid = StartGateway(dir);
    pid_t otherGateway = StartGateway(dir, "b");
    std::this_thread::sleep_for(1500ms); // the broker away at the gateway's start; not a wait for anything
    if (!broker.Start()) {
        std::fprintf(stderr, "gateway_soak: mosquitto did not start (log in %s)\n", dir.c_str());
        return 2;
    }

    mosquitto_lib_init();
    // One client for the user's side: a session kept across broker restarts, so that results
    // published while it was away still reach it.
    mosquitto *mosq = mosquitto_new("gw-soak-user", false, nullptr);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq, OnConnect);
    mosquitto_message_callback_set(mosq, OnMessage);
    mosquitto_publish_callback_set(mosq, OnPublish);
    mosquitto_reconnect_delay_set(mosq, 1, 2, false);
    mosquitto_max_inflight_messages_set(mosq, 0); // as many in flight as there are
    mosquitto_connect_async(mosq, "127.0.0.1", broker.port, 30);
    mosquitto_loop_start(mosq);
    // The gateway has subscribed once a write gets its result.
    {
        std::this_thread::sleep_for(1s); // let the subscriptions settle before the probe; not a correctness wait
        std::unique_lock<std::mutex> g(writesLock);
        const std::string probe = R"({"value": 0, "id": "probe"})";
        for (const int plc : {0, kOtherGatewaysPlc}) { // each gateway
            const std::string topic = "soak/plc" + std::to_string(plc) + "/w/set";
            probeAnswered = false;
            for (int attempt = 0; attempt < 30 && !probeAnswered; ++attempt) {
                mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(probe.size()), probe.data(), 1, false);
                resultCame.wait_for(g, 2s, [] { return probeAnswered; });
            }
            if (!probeAnswered) {
                std::fprintf(stderr, "gateway_soak: the gateway of plc%d does not answer (logs in %s)\n", plc,
                             dir.c_str());
                return 2;
            }
        }
        strayResults = 0;
    }

    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    threads.emplace_back(WriterThread, mosq, qos);
    threads.emplace_back(PlcFaultThread);
    threads.emplace_back(BrokerThread, std::ref(broker), seconds);
    warmUp = std::min(10, std::max(1, seconds / 10));
    threads.emplace_back(GatewayThread, dir, broker.port);
    Pause(std::chrono::seconds(warmUp));
    MeasureGateway();
    Pause(t0 + std::chrono::seconds(seconds) - Clock::now());
    {
        const std::lock_guard<std::mutex> l(stopLock);
        running = false;
    }
    stopped.notify_all();
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    // Settle: every PLC serving, the broker up; then every accepted write must get its result
    // (a write waits in the gateway at most a few seconds; the clients reconnect within 30 s).
    for (Plc &p : plcs)
        p.sim->clearFaults();
    {
        std::unique_lock<std::mutex> g(writesLock);
        resultCame.wait_for(g, 90s, [] {
            return midToWrite.empty() &&
                   std::all_of(writes.begin(), writes.end(), [](const Write &w) { return w.results > 0; });
        });
    }
    pid_t gateway = gatewayPid;
    const bool measured = measuredPid == gateway; // else it started too late to compare
    const long rssAfter = benchsupport::StatusField("VmRSS", gateway);
    const int fdsAfter = FdCount(gateway);

    long accepted = 0, unaccepted = 0, ok = 0, failed = 0, noResult = 0, doneNotApplied = 0, appliedTwice = 0,
         appliedAfterFailure = 0, appliedBeforeFailure = 0, repeatedOnLine = 0;
    {
        const std::lock_guard<std::mutex> g(writesLock);
        for (size_t n = 0; n < writes.size(); ++n) {
            const Write &w = writes[n];
            Plc &p = plcs[w.plc];
            const std::lock_guard<std::mutex> pg(p.lock);
            const auto a = p.applied.find(w.value);
            const bool applied = a != p.applied.end();
            w.accepted ? ++accepted : ++unaccepted;
            if (w.results == 0) {
                if (w.accepted) {
                    ++noResult;
                    std::fprintf(stderr, "lost: write w%zu (plc%d value %d) accepted, no result\n", n, w.plc, w.value);
                }
                continue;
            }
            if (applied && a->second.count > 1) {
                // Again after its result: the request was carried out twice. Within its own
                // exchange: the line repeated a telegram whose reaction was lost (the PLC
                // had stored it; the requester could not know).
                if (a->second.last > w.resultAt) {
                    ++appliedTwice;
                    std::fprintf(stderr, "twice: write w%zu (plc%d value %d) reached the PLC again after its result\n",
                                 n, w.plc, w.value);
                } else {
                    ++repeatedOnLine;
                }
            }
            if (w.ok) {
                ++ok;
                if (!applied) {
                    ++doneNotApplied;
                    std::fprintf(stderr, "lost: write w%zu (plc%d value %d) reported done, not in the PLC\n", n,
                                 w.plc, w.value);
                }
            } else {
                ++failed;
                if (applied && a->second.last > w.resultAt) {
                    ++appliedAfterFailure;
                    std::fprintf(stderr, "late: write w%zu (plc%d value %d) reached the PLC after its failure\n", n,
                                 w.plc, w.value);
                } else if (applied) {
                    ++appliedBeforeFailure;
                }
            }
        }
    }

    testsupport::StopChild(gateway);
    testsupport::StopChild(otherGateway);
    long handedAgain = 0; // requests the gateway got twice and answered again (its log says so)
    {
        for (const char *name : {"a", "b"}) {
            std::ifstream log(dir + "/gateway-" + name + ".log");
            for (std::string line; std::getline(log, line);)
                handedAgain += line.find("came again") != std::string::npos;
        }
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    testsupport::StopChild(broker.pid);
    for (Plc &p : plcs)
        p.sim.reset();

    std::printf("gateway_soak: %d PLCs, %d writes/s from MQTT at QoS %d, %.0f s\n", kPlcs, kWritesPerSecond * kPlcs,
                qos, elapsed);
    std::printf("  broker restarts         %ld (and away at the gateway's start)\n", brokerRestarts.load());
    std::printf("  gateways                2 on one base; the first: %ld reloads (SIGHUP), %ld stops (SIGTERM) and starts\n",
                gatewayReloads.load(), gatewayRestarts.load());
    std::printf("  PLC faults              %ld stopped, %ld silent for a while, %ld telegrams refused\n",
                plcStops.load(), plcSilences.load(), plcRefusals.load());
    std::printf("  writes published        %zu (accepted by the broker %ld, never accepted %ld)\n", writes.size(),
                accepted, unaccepted);
    std::printf("  results                 ok %ld, failed %ld, missing %ld; %ld arrived more than once\n", ok, failed,
                noResult, duplicateResults);
    std::printf("  failed, reached the PLC before the result %ld, after it %ld\n", appliedBeforeFailure,
                appliedAfterFailure);
    std::printf("  reported done, not in the PLC %ld\n", doneNotApplied);
    std::printf("  requests handed over again %ld (answered again, not written again)\n", handedAgain);
    std::printf("  applied twice           %ld (and %ld repeated on the line within the exchange)\n", appliedTwice,
                repeatedOnLine);
    std::printf("  of the gateway running last:\n");
    std::printf("  gateway descriptors     %d -> %d (%+d)\n", fdsBefore, fdsAfter, fdsAfter - fdsBefore);
    std::printf("  gateway RSS             %ld kB -> %ld kB (%+ld kB)\n", rssBefore, rssAfter, rssAfter - rssBefore);

    constexpr long kRssSlackKb = 8192; // allocator noise, not growth
    const bool good = noResult == 0 && doneNotApplied == 0 && appliedTwice == 0 && appliedAfterFailure == 0 &&
                      ok > 0 && (!measured || rssAfter - rssBefore <= kRssSlackKb);
    if (good) {
        std::system(("rm -rf " + dir).c_str());
    } else {
        std::printf("gateway_soak: FAILED (logs in %s)\n", dir.c_str());
    }
    return good ? 0 : 1;
}
