#pragma once
// The PLCs a gateway runs, each on a channel of its own, looked up by name from the MQTT
// thread while a reload (SIGHUP) adds, removes and changes PLCs without touching the others.
#include "config.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gateway {

class MqttLink;
class PlcWorker;
class PlcEvents;

class PlcSet {
public:
    PlcSet(std::string base, MqttLink &mqtt) : base_(std::move(base)), mqtt_(mqtt) {}
    ~PlcSet() { stopAll("the gateway is stopping"); }

    // Starts the PLCs of `plcs` that do not run yet or whose settings changed, stops those no
    // longer there. false: the library refused a PLC's settings (it does not run; the others do).
    bool apply(const std::vector<PlcConfig> &plcs);
    // Builds every PLC's channel without starting its thread (at start: any refusal ends the
    // program before it connects).
    bool setupAll(const std::vector<PlcConfig> &plcs);
    void startAll();
    void stopAll(const std::string &why);

    std::shared_ptr<PlcWorker> find(const std::string &name) const;
    // Another publisher told of every PLC started from now on (before setupAll).
    void setEvents(PlcEvents *events) { events_ = events; }
    // Every PLC, by name (status page, metrics, watchdog).
    std::vector<std::shared_ptr<PlcWorker>> all() const;

private:
    std::shared_ptr<PlcWorker> make(const PlcConfig &);
    short freeChannel() const;

    std::string base_;
    MqttLink &mqtt_;
    PlcEvents *events_ = nullptr;
    mutable std::mutex mutex_; // guards plcs_
    std::map<std::string, std::shared_ptr<PlcWorker>> plcs_;
};

// Whether two PLCs' settings are the same (where in the file they stand does not count).
bool sameSettings(const PlcConfig &, const PlcConfig &);

} // namespace gateway
