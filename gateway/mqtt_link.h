#pragma once
// The gateway's connection to the broker, on a network thread of its own: it connects
// whatever the broker's state at start and reconnects with back-off (1 s doubling to 30 s);
// on every connect the subscriptions and the whole retained state are sent again, so a
// restarted broker gets the current picture. The session is kept, so that a request the
// broker took while the gateway was away still gets its result; such a request is marked
// stale: everything that arrives after a connect before the gateway's own sync message
// (published at the connect, on a topic it subscribes to) was queued by the broker then.
#include "config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class LoopWake;

// The client's TLS from the configuration: without a CA file the system's trust store. False
// (logged, with `who` in front) when libmosquitto refuses it.
bool applyTls(mosquitto *, const TlsConfig &, const char *who);

class MqttLink {
public:
    // (topic, payload, retained, stale): a message on one of the subscribed topics; stale: it
    // was queued for the gateway while it was not connected.
    using Handler = std::function<void(const std::string &, const std::string &, bool, bool)>;

    MqttLink(const MqttConfig &, std::string password);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    void setHandler(Handler h) { handler_ = std::move(h); } // before start()
    void subscribe(std::string pattern) { subscriptions_.push_back(std::move(pattern)); }
    bool start(); // false: the client could not be set up (bad TLS files, out of memory)

    // Retained state: kept and sent again on every connect.
    void publishRetained(const std::string &topic, const std::string &payload);
    // The retained state of this topic is gone: cleared on the broker, not sent again.
    void clearRetained(const std::string &topic);
    // Every retained state again (a consumer that lost its own copy asks for it).
    void republish();
    // Not retained; QoS 1 is queued by the client while the broker is away.
    void publish(const std::string &topic, const std::string &payload, int qos);

    // Publishes the gateway's status `offline` (retained), waits up to timeoutMs for the
    // broker to take it and everything published before it, and disconnects.
    void shutdown(unsigned timeoutMs);

    bool connected() const;
    // Waits up to `bound` for the first connect to come through or fail; true: it did.
    bool waitFirstAttempt(std::chrono::milliseconds bound);
    // Messages handed to the broker and taken from it since the start (metrics, health).
    unsigned long long published() const { return published_.load(); }
    unsigned long long received() const { return received_.load(); }

private:
    static void onConnect(mosquitto *, void *, int rc);
    static void onDisconnect(mosquitto *, void *, int rc);
    static void onMessage(mosquitto *, void *, const mosquitto_message *);
    static void onPublish(mosquitto *, void *, int mid);
    static void onLog(mosquitto *, void *, int level, const char *text);

    bool setupTls();
    void run(); // the network thread
    // Logs why the broker cannot be reached, once per change of the reason.
    void connectionFailed(const std::string &reason);
    std::string failureText(int rc);

    MqttConfig config_;
    std::string password_;
    mosquitto *mosq_ = nullptr;
    std::unique_ptr<LoopWake> wake_; // the network thread's wait ends when something is queued
    Handler handler_;
    std::vector<std::string> subscriptions_;
    std::thread thread_;

    mutable std::mutex mutex_; // guards the retained store and the flags below
    std::condition_variable changed_;
    std::map<std::string, std::string> retained_;
    bool connected_ = false;
    bool stopping_ = false;
    bool closed_ = false; // the disconnect of shutdown() is through
    bool disconnectSent_ = false; // by the network thread, after the results of what it took
    std::chrono::steady_clock::time_point stopBy_{};
    int lastMid_ = -1;
    std::string syncTopic_;
    std::string syncPayload_; // of the latest connect; "" once it came back
    unsigned connects_ = 0;
    bool lastMidDone_ = false;
    bool attempted_ = false; // the first connect came through or failed

    std::atomic<unsigned long long> published_{0};
    std::atomic<unsigned long long> received_{0};

    std::mutex errorMutex_;
    std::string libraryError_; // the client library's last error line (TLS)

    // Network thread only.
    std::string lastReason_;
    int refusal_ = 0; // the broker's CONNACK code when it refused us
};

} // namespace gateway
