// s5gateway: the items of S5 PLCs to an MQTT broker, and writes back.
//   s5gateway --config FILE [--check]
#include "config.h"
#include "log.h"
#include "mqtt_link.h"
#include "payload.h"
#include "plc_worker.h"

#include <sondrik.h>
#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <sstream>

using namespace gateway;

namespace {

#ifdef SONDRIK_HAS_SERVED_BLOCKS
constexpr bool kServedBlocks = true;
#else
constexpr bool kServedBlocks = false;
#endif

const char *const kParity[] = {"N", "O", "E", "M", "S"};
const char *const kStop[] = {"1", "1.5", "2"};
const char *const kFormat[] = {"dec", "hex", "s5"};

void usage()
{
    std::fprintf(stderr, "usage: s5gateway --config FILE [--check] [--verbose]\n");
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
    std::printf("broker %s:%d as %s, topics under %s/\n", config.mqtt.host.c_str(), config.mqtt.port,
                config.mqtt.clientId.c_str(), config.mqtt.base.c_str());
    for (const auto &p : config.plcs) {
        std::printf("plc %s on %s at %u %d%s%s, every %d ms: %zu items\n", p.name.c_str(), p.device.c_str(), p.baud,
                    p.dataBits, kParity[p.parity], kStop[p.stopBits], p.cycleMs, p.items.size());
        for (const auto &i : p.items) {
            char op[32] = "";
            RK512_FormatOperand(i.type, i.db, i.address, op, sizeof op);
            std::printf("  %s/%s/%s  %s  %s%s\n", config.mqtt.base.c_str(), p.name.c_str(), i.name.c_str(), op,
                        kFormat[static_cast<int>(i.format)], i.writable ? "  writable" : "");
        }
        for (const auto &b : p.servedBlocks)
            std::printf("  serves DB%d, %d words, %s\n", b.db, b.words,
                        b.read && b.write ? "rw" : (b.read ? "r" : "w"));
    }
}

// base/<plc>/<item>/set
bool splitSetTopic(const std::string &topic, const std::string &base, std::string &plc, std::string &item)
{
    if (topic.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    const std::string rest = topic.substr(base.size() + 1);
    const size_t a = rest.find('/');
    if (a == std::string::npos)
        return false;
    const size_t b = rest.find('/', a + 1);
    if (b == std::string::npos || rest.substr(b) != "/set")
        return false;
    plc = rest.substr(0, a);
    item = rest.substr(a + 1, b - a - 1);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string configPath;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--config") && i + 1 < argc) {
            configPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--check")) {
            check = true;
        } else if (!std::strcmp(argv[i], "--verbose")) {
            setLogLevel(Level::Debug);
        } else {
            usage();
            return 2;
        }
    }
    if (configPath.empty()) {
        usage();
        return 2;
    }
    std::string text;
    if (!readFile(configPath, text)) {
        std::fprintf(stderr, "%s: cannot read: %s\n", configPath.c_str(), std::strerror(errno));
        return 1;
    }
    const ParseResult parsed = parseConfig(text, kServedBlocks);
    for (const auto &e : parsed.errors)
        std::fprintf(stderr, "%s:%d: %s\n", configPath.c_str(), e.line, e.message.c_str());
    if (!parsed.errors.empty())
        return 1;
    const Config &config = parsed.config;
    std::string password = config.mqtt.password;
    if (!config.mqtt.passwordFile.empty()) {
        if (!readFile(config.mqtt.passwordFile, password)) {
            std::fprintf(stderr, "%s: password_file %s cannot be read: %s\n", configPath.c_str(),
                         config.mqtt.passwordFile.c_str(), std::strerror(errno));
            return 1;
        }
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
    }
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
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    mosquitto_lib_init();
    int exitCode = 0;
    {
        MqttLink mqtt(config.mqtt, password);
        std::vector<std::unique_ptr<PlcWorker>> workers;
        for (size_t i = 0; i < config.plcs.size(); ++i) {
            workers.push_back(
                std::make_unique<PlcWorker>(static_cast<short>(i), config.plcs[i], config.mqtt.base, mqtt));
            if (!workers.back()->setup())
                exitCode = 1;
        }
        if (exitCode == 0) {
            const std::string base = config.mqtt.base;
            mqtt.subscribe(base + "/+/+/set");
            mqtt.setHandler([&workers, base](const std::string &topic, const std::string &payload, bool retained) {
                std::string plc, item;
                if (!splitSetTopic(topic, base, plc, item))
                    return;
                for (auto &w : workers) {
                    if (w->config().name != plc)
                        continue;
                    const int index = w->writableItem(item);
                    if (index < 0) {
                        logLine(Level::Warning, "mqtt: " + topic + ": no writable item of that name");
                        return;
                    }
                    if (retained) {
                        logLine(Level::Warning, "mqtt: " + topic + ": retained request ignored");
                        return;
                    }
                    const SetRequest request = parseSetPayload(payload, w->config().items[static_cast<size_t>(index)]);
                    if (!request.ok) {
                        logLine(Level::Warning, "mqtt: " + topic + ": " + request.error);
                        w->publishResult(index, request.id, false, -1, request.error);
                        return;
                    }
                    w->requestWrite(index, request);
                    return;
                }
            });
            if (!mqtt.start())
                exitCode = 1;
        }
        if (exitCode == 0) {
            for (auto &w : workers)
                w->start();
            logLine(Level::Info, "s5gateway running: " + std::to_string(workers.size()) + " PLCs");
            int sig = 0;
            while (sigwait(&signals, &sig) != 0) {
            }
            logLine(Level::Info, std::string("s5gateway: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                     ", stopping");
        }
        for (auto &w : workers)
            w->stop();
        mqtt.shutdown(3000);
    }
    mosquitto_lib_cleanup();
    logLine(Level::Info, "s5gateway stopped");
    return exitCode;
}
