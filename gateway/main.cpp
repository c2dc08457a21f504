// s5gateway: the items of S5 PLCs to an MQTT broker, and writes back.
//   s5gateway --config FILE [--check] [--verbose] | --version | --help
#include "config.h"
#include "discovery.h"
#include "http_server.h"
#include "info.h"
#include "item_value.h"
#include "log.h"
#include "mqtt_link.h"
#include "observer.h"
#include "payload.h"
#include "plc_set.h"
#include "plc_worker.h"
#include "requests.h"
#include "sparkplug.h"
#include "systemd_notify.h"

#include <sondrik.h>
#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <time.h>
#include <unistd.h>

using namespace gateway;

namespace {

#ifdef SONDRIK_HAS_SERVED_BLOCKS
constexpr bool kServedBlocks = true;
#else
constexpr bool kServedBlocks = false;
#endif

const char *const kParity[] = {"N", "O", "E", "M", "S"};
const char *const kStop[] = {"1", "1.5", "2"};

const char kUsage[] =
    "usage: s5gateway --config FILE [--check] [--verbose]\n"
    "       s5gateway --version | --help\n"
    "\n"
    "  --config FILE  the configuration (YAML)\n"
    "  --check        check FILE, print what it would poll and exit (0 good, 1 not)\n"
    "  --verbose      log debug lines as well\n"
    "  --version      the versions of s5gateway and of the library\n"
    "\n"
    "SIGTERM or SIGINT stops it, SIGHUP reads FILE again.\n";

int usageError(const std::string &what)
{
    std::fprintf(stderr, "s5gateway: %s\n%s", what.c_str(), kUsage);
    return 2;
}

bool readFile(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

void printPlan(const Config &config)
{
    if (jsonPayload(config.mqtt))
        std::printf("broker %s:%d as %s, topics under %s/, status on %s\n", config.mqtt.host.c_str(), config.mqtt.port,
                    config.mqtt.clientId.c_str(), config.mqtt.base.c_str(), config.mqtt.statusTopic.c_str());
    else
        std::printf("broker %s:%d, Sparkplug B only (no JSON topics)\n", config.mqtt.host.c_str(), config.mqtt.port);
    if (sparkplugPayload(config.mqtt))
        std::printf("sparkplug B edge node spBv1.0/%s/+/%s as %s%s%s%s\n", config.sparkplug.group.c_str(),
                    config.sparkplug.node.c_str(), config.sparkplug.clientId.c_str(),
                    config.sparkplug.primaryHost.empty() ? "" : ", primary host ",
                    config.sparkplug.primaryHost.c_str(), jsonPayload(config.mqtt) ? ", JSON topics as well" : "");
    if (config.http)
        std::printf("http on %s:%d%s\n", config.http->address.c_str(), config.http->port,
                    config.http->passwordFile.empty() ? "" : ", basic auth");
    for (const auto &p : config.plcs) {
        std::printf("plc %s on %s at %u %d%s%s, every %d ms: %zu items\n", p.name.c_str(), p.device.c_str(), p.baud,
                    p.dataBits, kParity[p.parity], kStop[p.stopBits], p.cycleMs, p.items.size());
        for (const auto &i : p.items) {
            char op[32] = "";
            RK512_FormatOperand(i.type, i.db, i.address, op, sizeof op);
            std::string format = formatName(i);
            if (i.s5Format == RK512_FORMAT_KC)
                format += std::to_string(i.s5Length);
            else if (i.s5Format == RK512_FORMAT_BIT)
                format += " " + std::to_string(i.s5Length);
            if (i.scale)
                format += " scaled " + numberText(i.scale->rawLow) + ".." + numberText(i.scale->rawHigh) + " -> " +
                          numberText(i.scale->low) + ".." + numberText(i.scale->high);
            if (!i.unit.empty())
                format += " " + i.unit;
            std::printf("  %s/%s/%s  %s%s%s  %s%s\n", config.mqtt.base.c_str(), p.name.c_str(), i.name.c_str(), op,
                        i.symbol.empty() ? "" : "  symbol ", i.symbol.c_str(), format.c_str(),
                        i.writable ? "  writable" : "");
        }
        for (const auto &b : p.servedBlocks)
            std::printf("  serves DB%d, %d words, %s\n", b.db, b.words,
                        b.read && b.write ? "rw" : (b.read ? "r" : "w"));
    }
}

// The file read and checked; its errors (and warnings) on stderr as FILE:LINE: text.
std::optional<Config> loadConfig(const std::string &path, std::string &password, std::string *httpPassword = nullptr)
{
    std::string text;
    if (!readFile(path, text)) {
        logLine(Level::Error, path + ": cannot read: " + std::strerror(errno));
        return std::nullopt;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    ParseResult parsed = parseConfig(text, kServedBlocks, fileSymbolLookup(dir));
    for (const auto &w : parsed.warnings)
        std::fprintf(stderr, "%s:%d: warning: %s\n", path.c_str(), w.line, w.message.c_str());
    for (const auto &e : parsed.errors)
        std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), e.line, e.message.c_str());
    if (!parsed.errors.empty())
        return std::nullopt;
    Config &config = parsed.config;
    if (config.mqtt.clientId.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        config.mqtt.clientId = defaultClientId(host, config.mqtt.base);
    }
    // Two clients for both payloads (the JSON session is kept, the Sparkplug one is clean and
    // has its own will): the Sparkplug one takes an id of its own.
    if (config.sparkplug.clientId.empty())
        config.sparkplug.clientId =
            config.mqtt.payload == PayloadKind::Both ? config.mqtt.clientId + "-spb" : config.mqtt.clientId;
    password = config.mqtt.password;
    if (!config.mqtt.passwordFile.empty()) {
        if (!readFile(config.mqtt.passwordFile, password)) {
            std::fprintf(stderr, "%s: password_file %s cannot be read: %s\n", path.c_str(),
                         config.mqtt.passwordFile.c_str(), std::strerror(errno));
            return std::nullopt;
        }
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
    }
    if (config.http && !config.http->passwordFile.empty()) {
        std::string http, error;
        if (!readHttpPassword(config.http->passwordFile, http, error)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return std::nullopt;
        }
        if (httpPassword)
            *httpPassword = http;
    }
    return std::move(parsed.config);
}

// SIGHUP: the file again. PLCs added, removed or changed; the others go on untouched. A file
// that does not pass --check changes nothing.
bool reload(const std::string &path, const Config &running, PlcSet &plcs, MqttLink &mqtt, Discovery &discovery)
{
    logLine(Level::Info, "s5gateway: SIGHUP, reading " + path + " again");
    std::string password;
    const auto config = loadConfig(path, password);
    if (!config) {
        logLine(Level::Error, "s5gateway: " + path + " has errors: nothing changed, the running configuration stays");
        return false;
    }
    if (!(config->http == running.http))
        logLine(Level::Warning, "s5gateway: the http settings changed: they take effect at the next start");
    MqttConfig before = running.mqtt, after = config->mqtt;
    before.clientId = after.clientId = before.password = after.password = "";
    if (!(before == after) || password != running.mqtt.password || !(config->sparkplug == running.sparkplug))
        logLine(Level::Warning, "s5gateway: the mqtt settings changed: they take effect at the next start");
    if (!plcs.apply(config->plcs))
        logLine(Level::Error, "s5gateway: the library refused a PLC of the new configuration; it does not run");
    Config published = *config;
    published.mqtt = running.mqtt; // the mqtt settings stay as they are until the next start
    mqtt.publishRetained(infoTopic(running.mqtt), infoJson(published, SONDRIK_VERSION_STRING));
    if (running.mqtt.homeAssistant)
        discovery.publish(running.mqtt, config->plcs, SONDRIK_VERSION_STRING);
    logLine(Level::Info, "s5gateway: configuration reloaded: " + std::to_string(config->plcs.size()) + " PLCs");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string configPath;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            const int v = RK512_GetVersion();
            std::printf("s5gateway %s (library %d.%d.%d, libmosquitto %d.%d.%d)\n", SONDRIK_VERSION_STRING, v / 10000,
                        v / 100 % 100, v % 100, LIBMOSQUITTO_MAJOR, LIBMOSQUITTO_MINOR, LIBMOSQUITTO_REVISION);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--config") {
            if (i + 1 >= argc)
                return usageError("--config needs a file");
            configPath = argv[++i];
        } else if (a == "--check") {
            check = true;
        } else if (a == "--verbose") {
            setLogLevel(Level::Debug);
        } else {
            return usageError("unknown argument '" + a + "'");
        }
    }
    if (configPath.empty())
        return usageError("no --config FILE given");
    std::string password, httpPassword;
    const auto loaded = loadConfig(configPath, password, &httpPassword);
    if (!loaded)
        return 1;
    Config config = *loaded;
    config.mqtt.password = password; // as read from password_file, for a reload to compare
    if (check) {
        printPlan(config);
        return 0;
    }

    // Signals are taken by this thread alone (sigwait); every thread started from here on
    // inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int exitCode = 0;
    {
        MqttLink mqtt(config.mqtt, password);
        PlcSet plcs(config.mqtt.base, mqtt);
        Discovery discovery(mqtt);
        std::unique_ptr<SparkplugNode> sparkplug;
        if (sparkplugPayload(config.mqtt)) {
            sparkplug = std::make_unique<SparkplugNode>(config.mqtt, config.sparkplug, password, SONDRIK_VERSION_STRING);
            plcs.setEvents(sparkplug.get());
            sparkplug->setWriteHandler([&plcs](const std::string &plc, const std::string &item, const std::string &value) {
                const auto worker = plcs.find(plc);
                const int index = worker ? worker->itemIndex(item) : -1;
                if (index < 0 || !worker->config().items[static_cast<size_t>(index)].writable)
                    return; // taken out by a reload meanwhile
                const SetRequest request = parseSetPayload(value, worker->config().items[static_cast<size_t>(index)]);
                if (request.ok)
                    worker->requestWrite(index, request);
            });
        }
        SystemdNotifier systemd;
        Observer observer(config, configPath, SONDRIK_VERSION_STRING, plcs, mqtt, systemd);
        if (sparkplug && !jsonPayload(config.mqtt)) // no JSON connection: the node's is the broker's
            observer.setBrokerConnected([&sparkplug] { return sparkplug->connected(); });
        std::unique_ptr<HttpServer> http;
        if (!plcs.setupAll(config.plcs))
            exitCode = 1;
        if (exitCode == 0 && sparkplug && !sparkplug->start())
            exitCode = 1;
        if (exitCode == 0 && config.http) {
            http = std::make_unique<HttpServer>(*config.http, httpPassword, [&observer] { return observer.collect(); });
            std::string error;
            if (!http->start(error)) {
                logLine(Level::Error, error);
                exitCode = 1;
            }
        }
        if (exitCode == 0 && jsonPayload(config.mqtt)) {
            RequestRouting routing{config.mqtt.base, config.mqtt.statusTopic == config.mqtt.base + "/status"};
            mqtt.subscribe(config.mqtt.base + "/+/+/set");
            mqtt.subscribe(config.mqtt.base + "/+/+/get");
            mqtt.subscribe(config.mqtt.base + "/republish");
            if (kServedBlocks)
                mqtt.subscribe(config.mqtt.base + "/+/served/+/set");
            const bool homeAssistant = config.mqtt.homeAssistant;
            if (homeAssistant)
                mqtt.subscribe(kHomeAssistantStatus);
            mqtt.setHandler([routing, homeAssistant, &plcs, &mqtt, &discovery](
                                const std::string &topic, const std::string &payload, bool retained, bool stale) {
                if (homeAssistant && topic == kHomeAssistantStatus) {
                    if (payload == "online") // Home Assistant (re)started: it wants the configs again
                        discovery.resend();
                    return;
                }
                handleMessage(routing, plcs, mqtt, topic, payload, retained, stale);
                if (kServedBlocks)
                    handleServedSetRequest(routing, plcs, mqtt, topic, payload, retained, stale);
            });
            mqtt.publishRetained(infoTopic(config.mqtt), infoJson(config, SONDRIK_VERSION_STRING));
            if (homeAssistant)
                discovery.publish(config.mqtt, config.plcs, SONDRIK_VERSION_STRING);
            if (!mqtt.start())
                exitCode = 1;
        }
        if (exitCode == 0) {
            plcs.startAll();
            // Ready once the broker connected or its first attempt failed (the gateway goes on
            // trying): what follows no longer depends on the file.
            if (jsonPayload(config.mqtt))
                mqtt.waitFirstAttempt(std::chrono::milliseconds(5000));
            systemd.ready(statusSummary(observer.collect()));
            logLine(Level::Info, "s5gateway running: " + std::to_string(config.plcs.size()) + " PLCs");
            // This loop is the one the watchdog watches: it takes the signals and ticks the
            // observer (status, watchdog pings, health) between them.
            for (;;) {
                observer.tick();
                const auto wait = observer.tickInterval();
                const timespec timeout{static_cast<time_t>(wait.count() / 1000),
                                       static_cast<long>(wait.count() % 1000) * 1000000L};
                const int sig = sigtimedwait(&signals, nullptr, &timeout);
                if (sig < 0)
                    continue; // the tick's time, or EINTR
                if (sig == SIGHUP) {
                    if (reload(configPath, config, plcs, mqtt, discovery))
                        observer.noteReload();
                    continue;
                }
                logLine(Level::Info, std::string("s5gateway: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", stopping");
                break;
            }
        }
        systemd.stopping();
        if (http)
            http->stop();
        // Every pending write answered and every PLC off line before the gateway's own status.
        plcs.stopAll("the gateway is stopping");
        if (sparkplug)
            sparkplug->shutdown(3000);
        mqtt.shutdown(3000);
    }
    mosquitto_lib_cleanup();
    logLine(Level::Info, "s5gateway stopped");
    return exitCode;
}
