#pragma once
// The gateway as a Sparkplug B edge node: one node per gateway, each PLC a device under it,
// on a broker connection of its own (clean session, its death certificate as the will).
//
//   spBv1.0/<group>/NBIRTH|NDATA|NDEATH|NCMD/<node>
//   spBv1.0/<group>/DBIRTH|DDATA|DDEATH|DCMD/<node>/<plc>
//
// Every connect takes the next bdSeq (0..255) into its will (NDEATH, QoS 1, not retained) and
// into the NBIRTH that follows. NCMD and DCMD are subscribed (and, with a primary host, its
// STATE) before any birth; with a primary host the births wait for its STATE to say online,
// and a newer offline ends the session (NDEATH, disconnect) and starts a new one. A PLC's
// device is born (DBIRTH, every metric) while the PLC is on line, dies (DDEATH) when it goes
// off line or stops; between, DDATA carries what a poll changed. `seq` counts every message
// but NDEATH, 0..255, from 0 at each NBIRTH. NCMD "Node Control/Rebirth" = true births the
// node and its devices again on the same connection. No aliases: every metric by name.
#include "config.h"
#include "publisher.h"
#include "sparkplug_payload.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace gateway {

class LoopWake;

class SparkplugNode : public PlcEvents {
public:
    // A DCMD's write of a writable item: (PLC, item name, the write request as /set takes it).
    // Called on the network thread, outside the node's lock.
    using WriteHandler = std::function<void(const std::string &plc, const std::string &item, const std::string &value)>;

    SparkplugNode(const MqttConfig &, const SparkplugConfig &, std::string password, std::string version);
    ~SparkplugNode() override;
    SparkplugNode(const SparkplugNode &) = delete;
    SparkplugNode &operator=(const SparkplugNode &) = delete;

    void setWriteHandler(WriteHandler h) { writeHandler_ = std::move(h); } // before start()
    bool start();
    // NDEATH (waited for up to timeoutMs), then DISCONNECT.
    void shutdown(unsigned timeoutMs);

    void plcStarted(const PlcConfig &) override;
    void plcState(const std::string &plc, bool online, int error) override;
    void itemChanged(const std::string &plc, int item, bool good, const std::vector<int> &words, int error) override;
    void cycleDone(const std::string &plc) override;
    void plcStopped(const std::string &plc) override;

    std::string topic(const char *type, const std::string &device = {}) const;
    bool connected() const; // the node's own connection to the broker

private:
    struct ItemState {
        bool known = false; // read (good or bad) at least once
        bool good = false;
        std::vector<int> words;
        uint64_t at = 0;
    };
    struct Device {
        PlcConfig config;
        std::vector<ItemState> items;
        bool online = false;
        int error = 0;
        bool born = false;
        bool statusChanged = false;
        std::vector<int> changed; // items changed since the last DDATA
    };
    struct Write {
        std::string plc;
        std::string item;
        std::string value;
    };

    static void onConnect(mosquitto *, void *, int rc);
    static void onDisconnect(mosquitto *, void *, int rc);
    static void onSubscribe(mosquitto *, void *, int mid, int, const int *);
    static void onMessage(mosquitto *, void *, const mosquitto_message *);
    static void onPublish(mosquitto *, void *, int mid);

    void run();
    bool setupClient();
    // Under mutex_:
    void send(const std::string &topic, spb::Payload payload, int qos = 0, int *mid = nullptr);
    void birthsLocked();
    void deviceBirthLocked(const std::string &name, Device &);
    void deviceDeathLocked(const std::string &name, Device &);
    void deviceDataLocked(const std::string &name, Device &);
    spb::Payload deathPayload() const;
    spb::Metric itemMetric(const Device &, int item) const;
    std::vector<spb::Metric> statusMetrics(const Device &, uint64_t at) const;
    std::vector<Write> commandLocked(const std::string &device, const spb::Payload &);

    MqttConfig mqtt_;
    SparkplugConfig config_;
    std::string password_;
    std::string version_;
    std::string clientId_;
    WriteHandler writeHandler_;
    mosquitto *mosq_ = nullptr;
    std::unique_ptr<LoopWake> wake_; // the network thread's wait ends when something is queued
    std::thread thread_;

    mutable std::mutex mutex_; // guards everything below; held while a message is numbered and queued
    std::condition_variable changed_;
    std::map<std::string, Device> devices_;
    unsigned bdSeq_ = 0;          // of the current (or next) CONNECT
    bool advanceBdSeq_ = false;   // a CONNECT went out (the broker answered it): the next takes +1
    unsigned seq_ = 0;
    bool connected_ = false;
    int subscribeMid_ = -1;
    bool subscribed_ = false; // NCMD, DCMD (and STATE) acknowledged on this connection
    bool hostOnline_ = false;
    uint64_t hostTimestamp_ = 0; // of the latest STATE taken
    bool born_ = false;          // NBIRTH out on this connection
    bool leaving_ = false;       // NDEATH sent for a host that went offline: disconnecting
    bool stopping_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point stopBy_{};
    int deathMid_ = -1;
    bool deathDone_ = false;
};

} // namespace gateway
