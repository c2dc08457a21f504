#include "mqtt_link.h"

#include "log.h"

#include <mosquitto.h>

#include <chrono>

namespace gateway {

MqttLink::MqttLink(const MqttConfig &config, std::string password)
    : config_(config), password_(std::move(password))
{
}

MqttLink::~MqttLink()
{
    if (mosq_) {
        if (loopStarted_)
            mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
}

bool MqttLink::start()
{
    // A session that outlives a dropped connection: write requests the broker took at QoS 1
    // while we were away are delivered when we are back.
    mosq_ = mosquitto_new(config_.clientId.c_str(), false, this);
    if (!mosq_) {
        logLine(Level::Error, "mqtt: cannot create the client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::onDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttLink::onMessage);
    mosquitto_publish_callback_set(mosq_, &MqttLink::onPublish);
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    mosquitto_max_inflight_messages_set(mosq_, 100);

    const std::string willTopic = config_.base + "/status";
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
    if (config_.tls) {
        const auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        const int rc = mosquitto_tls_set(mosq_, config_.tls->caFile.c_str(), nullptr, opt(config_.tls->certFile),
                                         opt(config_.tls->keyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            logLine(Level::Error, std::string("mqtt: TLS setup failed: ") + mosquitto_strerror(rc));
            return false;
        }
    }
    logLine(Level::Info, "mqtt: connecting to " + config_.host + ":" + std::to_string(config_.port) +
                             " as " + config_.clientId);
    const int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive);
    if (rc != MOSQ_ERR_SUCCESS)
        logLine(Level::Warning, std::string("mqtt: first connect failed (") + mosquitto_strerror(rc) +
                                    "), trying again");
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        logLine(Level::Error, "mqtt: cannot start the network thread");
        return false;
    }
    loopStarted_ = true;
    return true;
}

void MqttLink::onConnect(mosquitto *mosq, void *user, int rc)
{
    auto *self = static_cast<MqttLink *>(user);
    if (rc != 0) {
        logLine(Level::Warning, std::string("mqtt: broker refused the connection: ") + mosquitto_connack_string(rc));
        return;
    }
    logLine(Level::Info, "mqtt: connected");
    for (const auto &s : self->subscriptions_)
        mosquitto_subscribe(mosq, nullptr, s.c_str(), 1);
    const std::lock_guard lock(self->mutex_);
    self->connected_ = true;
    const std::string status = self->config_.base + "/status";
    mosquitto_publish(mosq, nullptr, status.c_str(), 6, "online", 1, true);
    for (const auto &[topic, payload] : self->retained_)
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
}

void MqttLink::onDisconnect(mosquitto *, void *user, int rc)
{
    auto *self = static_cast<MqttLink *>(user);
    {
        const std::lock_guard lock(self->mutex_);
        self->connected_ = false;
    }
    if (rc != 0)
        logLine(Level::Warning, "mqtt: connection lost, reconnecting");
}

void MqttLink::onMessage(mosquitto *, void *user, const mosquitto_message *msg)
{
    auto *self = static_cast<MqttLink *>(user);
    if (!self->handler_ || !msg->topic)
        return;
    const std::string payload(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    self->handler_(msg->topic, payload, msg->retain);
}

void MqttLink::onPublish(mosquitto *, void *user, int mid)
{
    auto *self = static_cast<MqttLink *>(user);
    const std::lock_guard lock(self->mutex_);
    if (mid == self->lastMid_) {
        self->lastMidDone_ = true;
        self->published_.notify_all();
    }
}

void MqttLink::publishRetained(const std::string &topic, const std::string &payload)
{
    // Under the lock, so that a connect's resend never overtakes a newer state.
    const std::lock_guard lock(mutex_);
    retained_[topic] = payload;
    if (connected_)
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
}

void MqttLink::publish(const std::string &topic, const std::string &payload, int qos)
{
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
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
    const std::string status = config_.base + "/status";
    std::unique_lock lock(mutex_);
    retained_[status] = "offline";
    if (connected_) {
        int mid = 0;
        lastMidDone_ = false;
        if (mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            lastMid_ = mid;
            published_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return lastMidDone_; });
        }
    }
    lock.unlock();
    mosquitto_disconnect(mosq_);
    if (loopStarted_) {
        mosquitto_loop_stop(mosq_, false);
        loopStarted_ = false;
    }
}

} // namespace gateway
