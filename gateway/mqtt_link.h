#pragma once
// The gateway's connection to the broker, on libmosquitto's own network thread: automatic
// reconnect with back-off; on every connect the subscriptions and the whole retained state
// are sent again, so a restarted broker gets the current picture.
#include "config.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class MqttLink {
public:
    // (topic, payload, retained): a message on one of the subscribed topics.
    using Handler = std::function<void(const std::string &, const std::string &, bool)>;

    MqttLink(const MqttConfig &, std::string password);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    void setHandler(Handler h) { handler_ = std::move(h); } // before start()
    void subscribe(std::string pattern) { subscriptions_.push_back(std::move(pattern)); }
    bool start(); // false: the client could not be set up (bad TLS files, out of memory)

    // Retained state: kept and sent again on every connect.
    void publishRetained(const std::string &topic, const std::string &payload);
    // Not retained; QoS 1 is queued by the client while the broker is away.
    void publish(const std::string &topic, const std::string &payload, int qos);

    // Publishes `<base>/status offline` (retained), waits up to timeoutMs for the broker to
    // take it, and disconnects.
    void shutdown(unsigned timeoutMs);

    bool connected() const;

private:
    static void onConnect(mosquitto *, void *, int rc);
    static void onDisconnect(mosquitto *, void *, int rc);
    static void onMessage(mosquitto *, void *, const mosquitto_message *);
    static void onPublish(mosquitto *, void *, int mid);

    MqttConfig config_;
    std::string password_;
    mosquitto *mosq_ = nullptr;
    Handler handler_;
    std::vector<std::string> subscriptions_;
    bool loopStarted_ = false;

    mutable std::mutex mutex_; // guards the retained store and the flags below
    std::condition_variable published_;
    std::map<std::string, std::string> retained_;
    bool connected_ = false;
    int lastMid_ = -1;
    bool lastMidDone_ = false;
};

} // namespace gateway
