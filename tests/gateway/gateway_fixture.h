#pragma once
// The gateway tests' partners: a real mosquitto broker on a free loopback port, the gateway
// program as a child, and a libmosquitto client that plays the user's software.
#include "s5sim/simulator.h"
#include "../support/child_process.h"

#include <sondrik.h>
#include <mosquitto.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gwtest {

using namespace std::chrono_literals;
using s5sim::Area;

inline constexpr auto kWait = 15s; // generous: waits end as soon as their condition holds

inline std::string tempDir()
{
    char tmpl[] = "/tmp/s5gw-test-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

inline void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process with its output in a file.
class Process {
public:
    Process(std::vector<std::string> args, const std::string &logPath) : pid_(testsupport::SpawnLogged(args, logPath)) {}
    ~Process() { stop(); }
    // SIGTERM and the exit status (-1: killed after the bound).
    int stop(std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
    {
        return stop(SIGTERM, bound);
    }
    int stop(int sig, std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
    {
        if (pid_ > 0)
            status_ = testsupport::StopChild(pid_, sig, bound);
        return status_;
    }
    void signal(int sig)
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    // Waits for the exit and gives its status (-1: killed after the bound).
    int wait(std::chrono::milliseconds bound = std::chrono::milliseconds(20000))
    {
        if (pid_ > 0)
            status_ = testsupport::WaitChild(pid_, bound);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

class Broker {
public:
    // extra: lines that replace "allow_anonymous true" (a password file, say)
    Broker(const std::string &dir, int port, std::string extra = "allow_anonymous true\n")
        : dir_(dir), port_(port), extra_(std::move(extra))
    {
        start();
    }
    void start()
    {
        writeFile(dir_ + "/mosquitto.conf",
                  "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n" + extra_);
        proc_ = std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_PATH, "-c", dir_ + "/mosquitto.conf"},
                                          dir_ + "/broker.log");
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!testsupport::Listening(port_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms); // the broker's start-up; bounded
    }
    void stop() { proc_.reset(); }
    int port() const { return port_; }

private:
    std::string dir_;
    int port_;
    std::string extra_;
    std::unique_ptr<Process> proc_;
};

struct Message {
    std::string payload;
    bool retained = false;
    int seq = 0; // the order of arrival over all topics
    int qos = 0; // as delivered to this subscriber (its subscription is at QoS 1)
};

// The user's side: subscribes to everything and keeps every message.
class Client {
public:
    explicit Client(int port, const std::string &id = "test-client", const char *user = nullptr,
                    const char *password = nullptr)
    {
        mosq_ = mosquitto_new(id.c_str(), true, this);
        if (user)
            mosquitto_username_pw_set(mosq_, user, password);
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *u, const mosquitto_message *m) {
            auto *self = static_cast<Client *>(u);
            const std::lock_guard lock(self->mutex_);
            self->messages_[m->topic].push_back(
                {std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)), m->retain,
                 ++self->seq_, m->qos});
            self->changed_.notify_all();
        });
        mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "#", 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *u, int, int, const int *) {
            auto *self = static_cast<Client *>(u);
            const std::lock_guard lock(self->mutex_);
            self->subscribed_ = true;
            self->changed_.notify_all();
        });
        mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        // Ready when subscribed: a publish before the connection would be lost.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return subscribed_; });
    }
    ~Client()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false); // ends once the disconnect is through
        mosquitto_destroy(mosq_);
    }
    void publish(const std::string &topic, const std::string &payload, bool retain = false)
    {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }
    // Waits for a message on topic whose payload holds `part` (and is retained, if asked).
    bool waitFor(const std::string &topic, const std::string &part, bool mustBeRetained = false,
                 std::chrono::milliseconds bound = kWait)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            for (const auto &m : messages_[topic])
                if (m.payload.find(part) != std::string::npos && (!mustBeRetained || m.retained))
                    return true;
            return false;
        });
    }
    std::vector<Message> messages(const std::string &topic)
    {
        const std::lock_guard lock(mutex_);
        return messages_[topic];
    }
    // How many messages on topic hold `part`.
    int count(const std::string &topic, const std::string &part)
    {
        const std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto &m : messages_[topic])
            n += m.payload.find(part) != std::string::npos;
        return n;
    }
    bool waitCount(const std::string &topic, const std::string &part, int n, std::chrono::milliseconds bound = kWait)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            int k = 0;
            for (const auto &m : messages_[topic])
                k += m.payload.find(part) != std::string::npos;
            return k >= n;
        });
    }
    void clear()
    {
        const std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mosquitto *mosq_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<Message>> messages_;
    int seq_ = 0;
    bool subscribed_ = false;
};

struct PlcSpec {
    std::string name;
    std::string device;
    std::string servedBlocks{}; // YAML flow sequence for served_blocks, "" none
};

// The program under test; S5GATEWAY_UNDER_TEST names another build of it (an older one, to
// see a test fail on it).
inline std::string gatewayPath()
{
    const char *other = std::getenv("S5GATEWAY_UNDER_TEST");
    return other && *other ? other : S5GATEWAY_PATH;
}

inline std::string gatewayConfig(int port, const std::string &base, const std::vector<PlcSpec> &plcs)
{
    std::string s = "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  base: " + base +
                     "\n  client_id: gw-" + base + "\nplcs:\n";
    for (const auto &p : plcs)
        s += "  - name: " + p.name + "\n    device: " + p.device +
             "\n    cycle_ms: 100\n    timeout_ms: 200\n    attempts: 1\n    reset_ms: 200\n    items:\n"
             "      - DB10.DW0\n      - {name: speed, operand: DB10.DW1, writable: true}\n"
             "      - {name: preset, operand: T5, format: s5, writable: true}\n"
             "      - {name: ghost, operand: DB30.DW0, writable: true}\n" +
             (p.servedBlocks.empty() ? "" : "    served_blocks: " + p.servedBlocks + "\n");
    return s;
}

class Gateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        mosquitto_lib_init();
        dir = tempDir();
        ASSERT_FALSE(dir.empty());
        broker = std::make_unique<Broker>(dir, testsupport::FreeLoopbackPort());
        ASSERT_TRUE(testsupport::Listening(broker->port()));
        sim = newSim();
    }
    void TearDown() override
    {
        gateways.clear();
        broker.reset();
        sim.reset();
        mosquitto_lib_cleanup();
        if (HasFailure())
            for (const char *f : {"/gw-plant.log", "/gw-a.log", "/gw-b.log"})
                std::fprintf(stderr, "--- %s\n%s", f, readFile(dir + f).c_str());
    }
    std::unique_ptr<s5sim::Simulator> newSim()
    {
        auto s = std::make_unique<s5sim::Simulator>();
        s->setWord(Area::DB, 10, 0, 4660);
        s->setBlockExists(30, false);
        return s;
    }
    Process &startGateway(const std::string &base, const std::vector<PlcSpec> &plcs)
    {
        return startGatewayWith(base, gatewayConfig(broker->port(), base, plcs));
    }
    // The gateway of file gw-<name>.yaml holding `config`; its log in gw-<name>.log.
    Process &startGatewayWith(const std::string &name, const std::string &config)
    {
        const std::string conf = dir + "/gw-" + name + ".yaml";
        const std::string base = name;
        writeFile(conf, config);
        gateways.push_back(
            std::make_unique<Process>(std::vector<std::string>{gatewayPath(), "--config", conf}, dir + "/gw-" + base + ".log"));
        return *gateways.back();
    }
    std::string dir;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<s5sim::Simulator> sim;
    std::vector<std::unique_ptr<Process>> gateways;
};

inline bool hasSendOf(const s5sim::Simulator &sim, uint8_t db, uint8_t word, uint16_t value)
{
    for (const auto &j : sim.jobs())
        if (j.command == 'A' && j.db == db && j.start == word && j.payload.size() >= 2 &&
            j.payload[0] == (value >> 8) && j.payload[1] == (value & 0xFF))
            return true;
    return false;
}

} // namespace gwtest
