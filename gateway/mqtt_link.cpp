#include "mqtt_link.h"

#include "log.h"
#include "mqtt_loop.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace gateway {

MqttLink::MqttLink(const MqttConfig &config, std::string password)
    : config_(config), password_(std::move(password)), wake_(std::make_unique<LoopWake>())
{
}

MqttLink::~MqttLink()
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

bool MqttLink::setupTls()
{
    return applyTls(mosq_, *config_.tls, "mqtt");
}

bool applyTls(mosquitto *mosq, const TlsConfig &t, const char *who)
{
    const auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    int rc = MOSQ_ERR_SUCCESS;
    if (t.caFile.empty()) {
        // No CA named: the server's certificate is checked against the system's trust store.
        rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS && !t.certFile.empty())
            rc = mosquitto_tls_set(mosq, nullptr, "/etc/ssl/certs", t.certFile.c_str(), t.keyFile.c_str(), nullptr);
    } else {
        rc = mosquitto_tls_set(mosq, t.caFile.c_str(), nullptr, opt(t.certFile), opt(t.keyFile), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        logLine(Level::Error, std::string(who) + ": TLS setup failed: " + mosquitto_strerror(rc));
        return false;
    }
    return true;
}

bool MqttLink::start()
{
    mosq_ = mosquitto_new(config_.clientId.c_str(), false, this);
    syncTopic_ = config_.base + "/sync/" + config_.clientId;
    for (char &c : syncTopic_)
        if (c == '+' || c == '#')
            c = '_';
    if (!mosq_) {
        logLine(Level::Error, "mqtt: cannot create the client");
        return false;
    }
    mosquitto_threaded_set(mosq_, true); // publishes come from the PLC threads
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttLink::onMessage);
    mosquitto_publish_callback_set(mosq_, &MqttLink::onPublish);
    mosquitto_log_callback_set(mosq_, &MqttLink::onLog);
    mosquitto_max_inflight_messages_set(mosq_, 100);

    const std::string &willTopic = config_.statusTopic;
    if (mosquitto_will_set(mosq_, willTopic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
        logLine(Level::Error, "mqtt: cannot set the will");
        return false;
    }
    if (!config_.username.empty() &&
        mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                  password_.empty() ? nullptr : password_.c_str()) != MOSQ_ERR_SUCCESS) {
        logLine(Level::Error, "mqtt: cannot set the user name");
        return false;
    }
    if (config_.tls && !setupTls())
        return false;
    logLine(Level::Info, "mqtt: connecting to " + config_.host + ":" + std::to_string(config_.port) + " as " +
                             config_.clientId + (config_.tls ? " with TLS" : ""));
    thread_ = std::thread([this] { run(); });
    return true;
}

std::string MqttLink::failureText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    if (rc == MOSQ_ERR_CONN_REFUSED || rc == MOSQ_ERR_AUTH)
        return std::string("the broker refused the login: ") + mosquitto_connack_string(refusal_);
    std::string text = mosquitto_strerror(rc);
    const std::lock_guard lock(errorMutex_);
    if (rc == MOSQ_ERR_TLS && !libraryError_.empty()) {
        if (!text.empty() && text.back() == '.')
            text.pop_back();
        text += ": " + libraryError_;
    }
    libraryError_.clear();
    return text;
}

void MqttLink::connectionFailed(const std::string &reason)
{
    {
        const std::lock_guard lock(mutex_);
        attempted_ = true;
    }
    changed_.notify_all();
    if (reason == lastReason_)
        return;
    lastReason_ = reason;
    logLine(Level::Warning, "mqtt: no connection to " + config_.host + ":" + std::to_string(config_.port) + ": " +
                                reason + "; trying again");
}

// libmosquitto's own thread does not try again when the very first connect fails, nor after
// a TLS failure; this loop does, for as long as the gateway runs.
void MqttLink::run()
{
    bool everStarted = false;
    int backoff = 1;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        int rc = everStarted ? mosquitto_reconnect_async(mosq_)
                             : mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive);
        if (rc == MOSQ_ERR_SUCCESS) {
            everStarted = true;
            for (;;) {
                rc = mqttLoopOnce(mosq_, *wake_, 200);
                std::unique_lock lock(mutex_);
                if (connected_)
                    backoff = 1;
                // The disconnect goes from this thread, between loops: a request taken so far
                // has its answer queued before it; one taken later is acknowledged after it,
                // so the broker keeps it for the session and the next start answers it.
                if (stopping_ && connected_ && !disconnectSent_) {
                    disconnectSent_ = true;
                    lock.unlock();
                    mosquitto_disconnect(mosq_);
                    continue;
                }
                // A broker that does not take the disconnect is not waited for past the bound.
                if (closed_ || (stopping_ && (!connected_ || std::chrono::steady_clock::now() > stopBy_)))
                    return;
                if (rc != MOSQ_ERR_SUCCESS)
                    break;
            }
        }
        const bool stopping = [&] {
            const std::lock_guard lock(mutex_);
            return stopping_;
        }();
        if (stopping)
            return;
        connectionFailed(failureText(rc));
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(backoff), [&] { return stopping_; });
        backoff = std::min(backoff * 2, 30);
    }
}

void MqttLink::onConnect(mosquitto *mosq, void *user, int rc)
{
    auto *self = static_cast<MqttLink *>(user);
    if (rc != 0) {
        self->refusal_ = rc;
        return; // logged by the network loop, once per change (and the attempt marked there)
    }
    self->lastReason_.clear();
    logLine(Level::Info, "mqtt: connected");
    for (const auto &s : self->subscriptions_)
        mosquitto_subscribe(mosq, nullptr, s.c_str(), 1);
    mosquitto_subscribe(mosq, nullptr, self->syncTopic_.c_str(), 1);
    const std::lock_guard lock(self->mutex_);
    self->connected_ = true;
    self->attempted_ = true;
    self->changed_.notify_all();
    // The broker sends what it queued for us before this comes back (QoS 1 keeps the order).
    self->syncPayload_ = std::to_string(++self->connects_);
    mosquitto_publish(mosq, nullptr, self->syncTopic_.c_str(), static_cast<int>(self->syncPayload_.size()),
                      self->syncPayload_.data(), 1, false);
    const std::string &status = self->config_.statusTopic;
    if (!self->retained_.count(status))
        mosquitto_publish(mosq, nullptr, status.c_str(), 6, "online", 1, true);
    for (const auto &[topic, payload] : self->retained_)
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
}

void MqttLink::onDisconnect(mosquitto *, void *user, int rc)
{
    auto *self = static_cast<MqttLink *>(user);
    bool was = false;
    {
        const std::lock_guard lock(self->mutex_);
        was = self->connected_;
        self->connected_ = false;
        if (self->stopping_)
            self->closed_ = true;
    }
    self->changed_.notify_all();
    if (rc != 0 && was) // a connection that never came up is logged by the network loop
        logLine(Level::Warning, "mqtt: connection lost, reconnecting");
}

void MqttLink::onMessage(mosquitto *, void *user, const mosquitto_message *msg)
{
    auto *self = static_cast<MqttLink *>(user);
    if (!self->handler_ || !msg->topic)
        return;
    const std::string payload(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    bool stale = false;
    {
        const std::lock_guard lock(self->mutex_);
        if (self->syncTopic_ == msg->topic) {
            if (payload == self->syncPayload_)
                self->syncPayload_.clear();
            return;
        }
        stale = !self->syncPayload_.empty();
    }
    ++self->received_;
    self->handler_(msg->topic, payload, msg->retain, stale);
}

void MqttLink::onPublish(mosquitto *, void *user, int mid)
{
    auto *self = static_cast<MqttLink *>(user);
    const std::lock_guard lock(self->mutex_);
    if (mid == self->lastMid_) {
        self->lastMidDone_ = true;
        self->changed_.notify_all();
    }
}

void MqttLink::onLog(mosquitto *, void *user, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR || !text)
        return;
    auto *self = static_cast<MqttLink *>(user);
    const std::lock_guard lock(self->errorMutex_);
    self->libraryError_ = text;
}

void MqttLink::publishRetained(const std::string &topic, const std::string &payload)
{
    // Under the lock, so that a connect's resend never overtakes a newer state.
    const std::lock_guard lock(mutex_);
    retained_[topic] = payload;
    if (connected_ && mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, true) == MOSQ_ERR_SUCCESS) {
        ++published_;
        wake_->kick();
    }
}

void MqttLink::clearRetained(const std::string &topic)
{
    const std::lock_guard lock(mutex_);
    retained_.erase(topic);
    if (connected_) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), 0, nullptr, 1, true);
        wake_->kick();
    }
}

void MqttLink::republish()
{
    const std::lock_guard lock(mutex_);
    if (!connected_)
        return; // a connect sends them all anyway
    for (const auto &[topic, payload] : retained_)
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    wake_->kick();
}

void MqttLink::publish(const std::string &topic, const std::string &payload, int qos)
{
    if (!mosq_)
        return; // never started: the JSON topics are not published (Sparkplug B alone)
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          false) == MOSQ_ERR_SUCCESS) {
        ++published_;
        wake_->kick();
    }
}

bool MqttLink::waitFirstAttempt(std::chrono::milliseconds bound)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return attempted_; });
}

bool MqttLink::connected() const
{
    const std::lock_guard lock(mutex_);
    return connected_;
}

void MqttLink::shutdown(unsigned timeoutMs)
{
    if (!mosq_)
        return;
    const std::string &status = config_.statusTopic;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mutex_);
    retained_[status] = "offline";
    if (connected_) {
        // The broker takes QoS 1 messages in order: once it has this one, it has every result
        // and state published before it.
        int mid = 0;
        lastMidDone_ = false;
        if (mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            wake_->kick();
            lastMid_ = mid;
            changed_.wait_until(lock, end, [&] { return lastMidDone_; });
        }
    }
    stopping_ = true;
    stopBy_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    lock.unlock();
    changed_.notify_all(); // the network thread disconnects
    wake_->kick();
    if (thread_.joinable())
        thread_.join();
}

} // namespace gateway
