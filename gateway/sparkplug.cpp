#include "sparkplug.h"

#include "log.h"
#include "mqtt_link.h"
#include "mqtt_loop.h"
#include "payload.h"
#include "sparkplug_items.h"

#include <mosquitto.h>

#include <sondrik.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gateway {

namespace {

constexpr const char *kNamespace = "spBv1.0";
constexpr const char *kRebirth = "Node Control/Rebirth";
constexpr const char *kOnline = "status/online";
constexpr const char *kError = "status/error";

spb::Metric metric(std::string name, uint32_t type, uint64_t at)
{
    spb::Metric m;
    m.name = std::move(name);
    m.type = type;
    m.timestamp = at;
    return m;
}

} // namespace

SparkplugNode::SparkplugNode(const MqttConfig &mqtt, const SparkplugConfig &config, std::string password,
                             std::string version)
    : mqtt_(mqtt), config_(config), password_(std::move(password)), version_(std::move(version)),
      wake_(std::make_unique<LoopWake>())
{
    clientId_ = config_.clientId.empty() ? mqtt_.clientId : config_.clientId;
}

SparkplugNode::~SparkplugNode()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    wake_->kick();
    if (thread_.joinable())
        thread_.join();
    if (mosq_)
        mosquitto_destroy(mosq_);
}

std::string SparkplugNode::topic(const char *type, const std::string &device) const
{
    std::string t = std::string(kNamespace) + "/" + config_.group + "/" + type + "/" + config_.node;
    if (!device.empty())
        t += "/" + device;
    return t;
}

bool SparkplugNode::start()
{
    // A clean session: a new connection is a new life of the node, with births of its own.
    mosq_ = mosquitto_new(clientId_.c_str(), true, this);
    if (!mosq_) {
        logLine(Level::Error, "sparkplug: cannot create the client");
        return false;
    }
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &SparkplugNode::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &SparkplugNode::onDisconnect);
    mosquitto_subscribe_callback_set(mosq_, &SparkplugNode::onSubscribe);
    mosquitto_message_callback_set(mosq_, &SparkplugNode::onMessage);
    mosquitto_publish_callback_set(mosq_, &SparkplugNode::onPublish);
    mosquitto_max_inflight_messages_set(mosq_, 100);
    if (!mqtt_.username.empty() &&
        mosquitto_username_pw_set(mosq_, mqtt_.username.c_str(), password_.empty() ? nullptr : password_.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        logLine(Level::Error, "sparkplug: cannot set the user name");
        return false;
    }
    if (mqtt_.tls && !applyTls(mosq_, *mqtt_.tls, "sparkplug"))
        return false;
    logLine(Level::Info, "sparkplug: edge node " + config_.group + "/" + config_.node + " connecting as " + clientId_ +
                             (config_.primaryHost.empty() ? "" : ", primary host " + config_.primaryHost));
    thread_ = std::thread([this] { run(); });
    return true;
}

spb::Payload SparkplugNode::deathPayload() const
{
    spb::Payload p;
    p.timestamp = spb::nowMs();
    spb::Metric bd = metric("bdSeq", spb::Int64, p.timestamp);
    bd.integer = bdSeq_;
    p.metrics.push_back(bd); // no seq: a death certificate is not numbered
    return p;
}

// The network thread: connects, and after a lost connection (or one this node ended for a
// primary host that went offline) connects again with back-off, each time with the next bdSeq
// in its will.
void SparkplugNode::run()
{
    int backoff = 1;
    std::string lastFailure;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_)
                return;
            // One more per CONNECT the broker saw; a connection refused before it (no broker
            // there) took no number.
            if (advanceBdSeq_)
                bdSeq_ = (bdSeq_ + 1) % 256;
            advanceBdSeq_ = false;
            const std::string death = spb::encode(deathPayload());
            const std::string willTopic = topic("NDEATH");
            if (mosquitto_will_set(mosq_, willTopic.c_str(), static_cast<int>(death.size()), death.data(), 1, false) !=
                MOSQ_ERR_SUCCESS) {
                logLine(Level::Error, "sparkplug: cannot set the will");
                return;
            }
        }
        int rc = mosquitto_connect_async(mosq_, mqtt_.host.c_str(), mqtt_.port, mqtt_.keepalive);
        int error = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            for (;;) {
                rc = mqttLoopOnce(mosq_, *wake_, 200);
                error = errno;
                std::unique_lock lock(mutex_);
                if (connected_) {
                    backoff = 1;
                    lastFailure.clear(); // the next failure is news again
                }
                if (stopping_ && connected_ && !closed_ && (deathDone_ || std::chrono::steady_clock::now() > stopBy_)) {
                    closed_ = true; // the NDEATH is through (or was waited for long enough)
                    lock.unlock();
                    mosquitto_disconnect(mosq_);
                    continue;
                }
                if (stopping_ && (!connected_ || std::chrono::steady_clock::now() > stopBy_))
                    return;
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
            }
        }
        {
            std::unique_lock lock(mutex_);
            if (stopping_)
                return;
            const bool left = leaving_;
            leaving_ = false;
            const std::string failure = rc == MOSQ_ERR_ERRNO ? std::strerror(error) : mosquitto_strerror(rc);
            if (left) {
                backoff = 1;
            } else if (failure != lastFailure) {
                lastFailure = failure;
                logLine(Level::Warning, "sparkplug: no connection to " + mqtt_.host + ":" + std::to_string(mqtt_.port) +
                                            ": " + failure + "; trying again");
            }
            changed_.wait_for(lock, std::chrono::seconds(left ? 0 : backoff), [&] { return stopping_; });
        }
        backoff = std::min(backoff * 2, 30);
    }
}

void SparkplugNode::onConnect(mosquitto *mosq, void *user, int rc)
{
    auto *self = static_cast<SparkplugNode *>(user);
    const std::lock_guard lock(self->mutex_);
    self->advanceBdSeq_ = true;
    if (rc != 0) {
        logLine(Level::Warning, std::string("sparkplug: the broker refused the login: ") + mosquitto_connack_string(rc));
        return;
    }
    self->connected_ = true;
    self->subscribed_ = false;
    self->born_ = false;
    self->hostOnline_ = self->config_.primaryHost.empty();
    for (auto &[name, d] : self->devices_)
        d.born = false;
    logLine(Level::Info, "sparkplug: connected, bdSeq " + std::to_string(self->bdSeq_));
    // Commands (and the host's state) first: the births go out once the broker took them.
    std::vector<std::string> topics{self->topic("NCMD"), self->topic("DCMD", "+")};
    if (!self->config_.primaryHost.empty())
        topics.push_back(std::string(kNamespace) + "/STATE/" + self->config_.primaryHost);
    std::vector<char *> list;
    for (auto &t : topics)
        list.push_back(t.data());
    int mid = 0;
    if (mosquitto_subscribe_multiple(mosq, &mid, static_cast<int>(list.size()), list.data(), 1, 0, nullptr) ==
        MOSQ_ERR_SUCCESS)
        self->subscribeMid_ = mid;
}

void SparkplugNode::onSubscribe(mosquitto *, void *user, int mid, int count, const int *granted)
{
    auto *self = static_cast<SparkplugNode *>(user);
    const std::lock_guard lock(self->mutex_);
    if (mid != self->subscribeMid_)
        return;
    for (int i = 0; i < count; ++i)
        if (granted[i] > 2) {
            logLine(Level::Error, "sparkplug: the broker refused the command subscriptions: no births");
            return;
        }
    self->subscribed_ = true;
    if (self->hostOnline_)
        self->birthsLocked();
}

void SparkplugNode::onDisconnect(mosquitto *, void *user, int rc)
{
    auto *self = static_cast<SparkplugNode *>(user);
    bool was = false;
    {
        const std::lock_guard lock(self->mutex_);
        was = self->connected_;
        self->connected_ = false;
        self->born_ = false;
        self->subscribed_ = false;
        if (self->stopping_)
            self->closed_ = true;
    }
    self->changed_.notify_all();
    if (rc != 0 && was)
        logLine(Level::Warning, "sparkplug: connection lost, reconnecting");
}

void SparkplugNode::onPublish(mosquitto *, void *user, int mid)
{
    auto *self = static_cast<SparkplugNode *>(user);
    const std::lock_guard lock(self->mutex_);
    if (mid == self->deathMid_) {
        self->deathDone_ = true;
        self->changed_.notify_all();
    }
}

void SparkplugNode::onMessage(mosquitto *mosq, void *user, const mosquitto_message *msg)
{
    auto *self = static_cast<SparkplugNode *>(user);
    if (!msg->topic)
        return;
    const std::string topic = msg->topic;
    const std::string_view bytes(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    std::vector<Write> writes;
    {
        const std::lock_guard lock(self->mutex_);
        if (!self->config_.primaryHost.empty() && topic == std::string(kNamespace) + "/STATE/" + self->config_.primaryHost) {
            const auto state = spb::parseHostState(bytes);
            if (!state) {
                refusals().note("sparkplug: " + topic + ": not a host state, ignored");
                return;
            }
            if (state->timestamp < self->hostTimestamp_)
                return; // older than what this node already took
            self->hostTimestamp_ = state->timestamp;
            if (state->online) {
                const bool was = self->hostOnline_;
                self->hostOnline_ = true;
                if (!was)
                    logLine(Level::Info, "sparkplug: primary host " + self->config_.primaryHost + " online");
                if (self->subscribed_ && !self->born_)
                    self->birthsLocked();
            } else {
                self->hostOnline_ = false;
                if (self->born_ && !self->leaving_) {
                    // The host went away: this session ends (its death first), the next waits
                    // for the host again.
                    logLine(Level::Warning, "sparkplug: primary host " + self->config_.primaryHost +
                                                " offline: NDEATH, disconnecting, connecting again");
                    self->leaving_ = true;
                    self->born_ = false;
                    const std::string death = spb::encode(self->deathPayload());
                    const std::string t = self->topic("NDEATH");
                    mosquitto_publish(mosq, nullptr, t.c_str(), static_cast<int>(death.size()), death.data(), 1, false);
                    mosquitto_disconnect(mosq);
                }
            }
            return;
        }
        const auto payload = spb::decode(bytes);
        if (!payload) {
            refusals().note("sparkplug: " + topic + ": not a Sparkplug B payload, ignored");
            return;
        }
        if (topic == self->topic("NCMD")) {
            bool rebirth = false;
            for (const auto &m : payload->metrics) {
                if (m.name == kRebirth && m.type == spb::Boolean && m.hasValue && m.integer)
                    rebirth = true;
                else
                    refusals().note("sparkplug: NCMD metric '" + m.name + "' refused: not a command of this node");
            }
            if (rebirth && self->born_) {
                logLine(Level::Info, "sparkplug: rebirth asked for");
                self->birthsLocked();
            }
            return;
        }
        const std::string prefix = self->topic("DCMD") + "/";
        if (topic.compare(0, prefix.size(), prefix) == 0)
            writes = self->commandLocked(topic.substr(prefix.size()), *payload);
    }
    // Outside the lock: a write takes the worker's lock, whose thread tells this node things.
    for (const auto &w : writes)
        if (self->writeHandler_)
            self->writeHandler_(w.plc, w.item, w.value);
}

std::vector<SparkplugNode::Write> SparkplugNode::commandLocked(const std::string &device, const spb::Payload &payload)
{
    std::vector<Write> writes;
    const auto it = devices_.find(device);
    for (const auto &m : payload.metrics) {
        const std::string what = "sparkplug: DCMD " + device + " metric '" + m.name + "' refused: ";
        if (it == devices_.end()) {
            refusals().note(what + "no such device");
            continue;
        }
        const auto &items = it->second.config.items;
        int index = -1;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].name == m.name)
                index = static_cast<int>(i);
        if (index < 0) {
            refusals().note(what + "no such item");
            continue;
        }
        if (!items[static_cast<size_t>(index)].writable) {
            refusals().note(what + "the item is read-only");
            continue;
        }
        std::string why;
        const auto request = writeRequest(items[static_cast<size_t>(index)], m, why);
        if (!request) {
            refusals().note(what + why);
            continue;
        }
        const SetRequest parsed = parseSetPayload(*request, items[static_cast<size_t>(index)]);
        if (!parsed.ok) {
            refusals().note(what + parsed.error);
            continue;
        }
        logLine(Level::Info, "sparkplug: DCMD " + device + " " + m.name + ": " + *request);
        writes.push_back({device, m.name, *request});
    }
    return writes;
}

void SparkplugNode::send(const std::string &topic, spb::Payload payload, int qos, int *mid)
{
    if (!connected_)
        return;
    payload.seq = seq_;
    seq_ = (seq_ + 1) % 256;
    const std::string bytes = spb::encode(payload);
    mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), qos, false);
    wake_->kick(); // from a PLC's thread: out now, not at the network thread's next round
}

void SparkplugNode::birthsLocked()
{
    if (!connected_ || !subscribed_ || !hostOnline_ || leaving_ || stopping_)
        return;
    spb::Payload p;
    p.timestamp = spb::nowMs();
    spb::Metric bd = metric("bdSeq", spb::Int64, p.timestamp);
    bd.integer = bdSeq_;
    p.metrics.push_back(bd);
    spb::Metric rebirth = metric(kRebirth, spb::Boolean, p.timestamp);
    rebirth.integer = 0;
    p.metrics.push_back(rebirth);
    spb::Metric version = metric("Node Info/Version", spb::String, p.timestamp);
    version.text = version_;
    p.metrics.push_back(version);
    spb::Metric library = metric("Node Info/Library", spb::String, p.timestamp);
    char lib[32];
    const int v = RK512_GetVersion();
    std::snprintf(lib, sizeof lib, "%d.%d.%d", v / 10000, v / 100 % 100, v % 100);
    library.text = lib;
    p.metrics.push_back(library);
    seq_ = 0; // each NBIRTH starts the count again
    send(topic("NBIRTH"), p);
    born_ = true;
    for (auto &[name, d] : devices_) {
        d.born = false;
        if (d.online)
            deviceBirthLocked(name, d);
    }
}

spb::Metric SparkplugNode::itemMetric(const Device &d, int item) const
{
    const auto &config = d.config.items[static_cast<size_t>(item)];
    const auto &state = d.items[static_cast<size_t>(item)];
    spb::Metric m = metric(config.name, metricType(config), state.at ? state.at : spb::nowMs()); // when it changed
    if (!state.known || !state.good) {
        m.isNull = true;
        m.quality = spb::kBad;
    } else {
        setMetricValue(config, state.words, m);
        m.quality = m.isNull ? spb::kBad : spb::kGood;
    }
    return m;
}

std::vector<spb::Metric> SparkplugNode::statusMetrics(const Device &d, uint64_t at) const
{
    spb::Metric online = metric(kOnline, spb::Boolean, at);
    online.integer = d.online ? 1 : 0;
    spb::Metric error = metric(kError, spb::Int32, at);
    error.integer = d.error;
    return {online, error};
}

void SparkplugNode::deviceBirthLocked(const std::string &name, Device &d)
{
    spb::Payload p;
    p.timestamp = spb::nowMs();
    p.metrics = statusMetrics(d, p.timestamp);
    for (size_t i = 0; i < d.items.size(); ++i)
        p.metrics.push_back(itemMetric(d, static_cast<int>(i)));
    send(topic("DBIRTH", name), p);
    d.born = true;
    d.changed.clear();
    d.statusChanged = false;
}

void SparkplugNode::deviceDeathLocked(const std::string &name, Device &d)
{
    spb::Payload p;
    p.timestamp = spb::nowMs();
    send(topic("DDEATH", name), p);
    d.born = false;
    d.changed.clear();
    d.statusChanged = false;
}

void SparkplugNode::deviceDataLocked(const std::string &name, Device &d)
{
    if (d.changed.empty() && !d.statusChanged)
        return;
    spb::Payload p;
    p.timestamp = spb::nowMs();
    if (d.statusChanged)
        p.metrics = statusMetrics(d, p.timestamp);
    for (const int i : d.changed)
        p.metrics.push_back(itemMetric(d, i));
    d.changed.clear();
    d.statusChanged = false;
    send(topic("DDATA", name), p);
}

void SparkplugNode::plcStarted(const PlcConfig &config)
{
    const std::lock_guard lock(mutex_);
    Device d;
    d.config = config;
    d.items.resize(config.items.size());
    devices_[config.name] = std::move(d);
}

void SparkplugNode::plcState(const std::string &plc, bool online, int error)
{
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(plc);
    if (it == devices_.end())
        return;
    Device &d = it->second;
    if (d.online != online || d.error != error)
        d.statusChanged = true;
    d.online = online;
    d.error = error;
}

void SparkplugNode::itemChanged(const std::string &plc, int item, bool good, const std::vector<int> &words, int)
{
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(plc);
    if (it == devices_.end() || item < 0 || static_cast<size_t>(item) >= it->second.items.size())
        return;
    Device &d = it->second;
    ItemState &s = d.items[static_cast<size_t>(item)];
    s.known = true;
    s.good = good;
    s.at = spb::nowMs();
    if (good)
        s.words = words;
    if (std::find(d.changed.begin(), d.changed.end(), item) == d.changed.end())
        d.changed.push_back(item);
}

void SparkplugNode::cycleDone(const std::string &plc)
{
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(plc);
    if (it == devices_.end() || !born_)
        return;
    Device &d = it->second;
    if (d.online && !d.born)
        deviceBirthLocked(plc, d);
    else if (!d.online && d.born) {
        // Why it went: the status metrics once more, then the device's death.
        if (d.statusChanged) {
            d.changed.clear();
            deviceDataLocked(plc, d);
        }
        deviceDeathLocked(plc, d);
    }
    else if (d.born)
        deviceDataLocked(plc, d);
}

void SparkplugNode::plcStopped(const std::string &plc)
{
    const std::lock_guard lock(mutex_);
    const auto it = devices_.find(plc);
    if (it == devices_.end())
        return;
    if (it->second.born && born_)
        deviceDeathLocked(plc, it->second);
    devices_.erase(it);
}

void SparkplugNode::shutdown(unsigned timeoutMs)
{
    if (!mosq_)
        return;
    std::unique_lock lock(mutex_);
    if (connected_ && !leaving_) {
        // The death certificate before the disconnect (which drops the will).
        const std::string death = spb::encode(deathPayload());
        const std::string t = topic("NDEATH");
        int mid = 0;
        deathDone_ = false;
        if (mosquitto_publish(mosq_, &mid, t.c_str(), static_cast<int>(death.size()), death.data(), 1, false) ==
            MOSQ_ERR_SUCCESS)
            deathMid_ = mid;
        else
            deathDone_ = true;
    } else {
        deathDone_ = true;
    }
    born_ = false;
    stopping_ = true;
    stopBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    lock.unlock();
    changed_.notify_all();
    wake_->kick();
    if (thread_.joinable())
        thread_.join();
}

bool SparkplugNode::connected() const
{
    const std::lock_guard lock(mutex_);
    return connected_;
}

} // namespace gateway
