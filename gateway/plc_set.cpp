#include "plc_set.h"

#include "log.h"
#include "plc_worker.h"

#include <set>

namespace gateway {

namespace {

PlcConfig withoutLines(PlcConfig p)
{
    p.line = 0;
    for (auto &i : p.items)
        i.line = 0;
    for (auto &b : p.servedBlocks)
        b.line = 0;
    return p;
}

} // namespace

bool sameSettings(const PlcConfig &a, const PlcConfig &b)
{
    return withoutLines(a) == withoutLines(b);
}

short PlcSet::freeChannel() const
{
    std::set<short> used;
    for (const auto &[name, w] : plcs_)
        used.insert(w->channel());
    short ch = 0;
    while (used.count(ch))
        ++ch;
    return ch;
}

std::shared_ptr<PlcWorker> PlcSet::make(const PlcConfig &config)
{
    auto w = std::make_shared<PlcWorker>(freeChannel(), config, base_, mqtt_);
    if (!w->setup())
        return nullptr;
    w->setEvents(events_);
    return w;
}

bool PlcSet::setupAll(const std::vector<PlcConfig> &plcs)
{
    const std::lock_guard lock(mutex_);
    for (const auto &p : plcs) {
        auto w = make(p);
        if (!w)
            return false;
        plcs_[p.name] = std::move(w);
    }
    return true;
}

void PlcSet::startAll()
{
    const std::lock_guard lock(mutex_);
    for (auto &[name, w] : plcs_)
        w->start();
}

bool PlcSet::apply(const std::vector<PlcConfig> &plcs)
{
    std::map<std::string, const PlcConfig *> wanted;
    for (const auto &p : plcs)
        wanted[p.name] = &p;
    // Stopped outside the lock: a stop answers the PLC's pending writes, and a request that
    // finds the PLC meanwhile is refused by it.
    std::vector<std::pair<std::shared_ptr<PlcWorker>, std::string>> going;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = plcs_.begin(); it != plcs_.end();) {
            const auto w = wanted.find(it->first);
            if (w == wanted.end()) {
                going.emplace_back(it->second, "the PLC was taken out of the configuration");
                it = plcs_.erase(it);
            } else if (!sameSettings(it->second->config(), *w->second)) {
                going.emplace_back(it->second, "the PLC's settings changed");
                it = plcs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &[w, why] : going) {
        logLine(Level::Info, "plc " + w->config().name + ": stopped, " + why);
        w->stop(why);
    }
    bool ok = true;
    const std::lock_guard lock(mutex_);
    for (const auto &p : plcs) {
        if (plcs_.count(p.name))
            continue;
        auto w = make(p);
        if (!w) {
            ok = false;
            continue;
        }
        w->start();
        logLine(Level::Info, "plc " + p.name + ": started");
        plcs_[p.name] = std::move(w);
    }
    return ok;
}

void PlcSet::stopAll(const std::string &why)
{
    // The workers stay findable: a request that comes in while they stop is theirs and is
    // answered on its item's result topic ("not written: <why>"), not as one for no such PLC.
    std::map<std::string, std::shared_ptr<PlcWorker>> all;
    {
        const std::lock_guard lock(mutex_);
        all = plcs_;
    }
    for (auto &[name, w] : all)
        w->stop(why);
}

std::shared_ptr<PlcWorker> PlcSet::find(const std::string &name) const
{
    const std::lock_guard lock(mutex_);
    const auto it = plcs_.find(name);
    return it == plcs_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PlcWorker>> PlcSet::all() const
{
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<PlcWorker>> out;
    for (const auto &[name, w] : plcs_)
        out.push_back(w);
    return out;
}

} // namespace gateway
