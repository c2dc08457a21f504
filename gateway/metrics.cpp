// /metrics: the Prometheus text format. Base units (seconds), counters end in _total, one
// label `plc` per PLC (never one per item, which would make a series per item).
#include "status_page.h"

#include <charconv>
#include <cmath>

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string &v)
{
    std::string out;
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The shortest text that reads back as the same double; +Inf and -Inf as Prometheus writes them.
void appendNumber(std::string &out, double v)
{
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[40];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
}

std::string num(double v)
{
    std::string s;
    appendNumber(s, v);
    return s;
}

// Appends to one string (a scrape of 256 PLCs is some 500 kB of text).
class Writer {
public:
    explicit Writer(size_t plcs) { text_.reserve(4096 + plcs * 3600); }
    void family(const char *name, const char *type, const char *help)
    {
        text_ += "# HELP s5gateway_";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE s5gateway_";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    void sample(std::string_view name, std::string_view labels, double value, std::string_view more = {})
    {
        text_ += "s5gateway_";
        text_ += name;
        if (!labels.empty() || !more.empty()) {
            text_ += '{';
            text_ += labels;
            if (!labels.empty() && !more.empty())
                text_ += ',';
            text_ += more;
            text_ += '}';
        }
        text_ += ' ';
        appendNumber(text_, value);
        text_ += '\n';
    }
    std::string text_;
};

std::string plcLabel(const PlcState &p)
{
    return "plc=\"" + label(p.name) + "\"";
}

} // namespace

std::string metricsText(const GatewayState &g)
{
    Writer w(g.plcs.size());
    w.family("info", "gauge", "The gateway's version and configuration file.");
    w.sample("info", "version=\"" + label(g.version) + "\",config=\"" + label(g.configPath) + "\"", 1);
    w.family("uptime_seconds", "gauge", "Seconds since the gateway started.");
    w.sample("uptime_seconds", "", std::chrono::duration<double>(g.now - g.started).count());
    w.family("mqtt_connected", "gauge", "1 while the gateway is connected to its broker.");
    w.sample("mqtt_connected", "", g.mqttConnected ? 1 : 0);
    w.family("mqtt_messages_published_total", "counter", "Messages handed to the broker.");
    w.sample("mqtt_messages_published_total", "", static_cast<double>(g.published));
    w.family("mqtt_messages_received_total", "counter", "Messages taken from the broker.");
    w.sample("mqtt_messages_received_total", "", static_cast<double>(g.received));
    w.family("queued_writes", "gauge", "Writes waiting for their PLC, all PLCs.");
    w.sample("queued_writes", "", queuedWrites(g));
    w.family("config_reloads_total", "counter", "Configuration reloads (SIGHUP) that were taken.");
    w.sample("config_reloads_total", "", static_cast<double>(g.reloads));
    w.family("plcs", "gauge", "PLCs configured.");
    w.sample("plcs", "", static_cast<double>(g.plcs.size()));

    const auto perPlc = [&](const char *name, const char *type, const char *help, auto value) {
        w.family(name, type, help);
        for (const auto &p : g.plcs)
            value(p, plcLabel(p));
    };
    perPlc("plc_online", "gauge", "1 while the PLC answers.",
           [&](const PlcState &p, const std::string &l) { w.sample("plc_online", l, p.online ? 1 : 0); });
    perPlc("plc_jobs_total", "counter", "Jobs (reads and writes) on the link by result.",
           [&](const PlcState &p, const std::string &l) {
               w.sample("plc_jobs_total", l, p.link.Jobs - p.link.JobsFailed, "result=\"ok\"");
               w.sample("plc_jobs_total", l, p.link.JobsFailed, "result=\"failed\"");
           });
    perPlc("plc_attempts_total", "counter", "Telegram exchanges tried.",
           [&](const PlcState &p, const std::string &l) { w.sample("plc_attempts_total", l, p.link.Attempts); });
    perPlc("plc_naks_total", "counter", "NAKs the PLC sent.",
           [&](const PlcState &p, const std::string &l) { w.sample("plc_naks_total", l, p.link.Naks); });
    perPlc("plc_timeouts_total", "counter", "Attempts that ended for want of an answer.",
           [&](const PlcState &p, const std::string &l) { w.sample("plc_timeouts_total", l, p.link.Timeouts); });
    perPlc("plc_link_resets_total", "counter", "Port closed and reopened after a job's attempts ran out.",
           [&](const PlcState &p, const std::string &l) { w.sample("plc_link_resets_total", l, p.link.LinkResets); });
    perPlc("plc_read_cycles_total", "counter", "Read cycles (every item asked for once).",
           [&](const PlcState &p, const std::string &l) {
               w.sample("plc_read_cycles_total", l, static_cast<double>(p.cycles));
           });
    // A histogram per PLC over kCycleBuckets: `counts` gives a PLC's count per bucket (not
    // cumulative), `sum` their seconds together.
    const auto histogram = [&](const std::string &name, const char *help, auto counts, auto sum) {
        static const auto les = [] {
            std::array<std::string, kCycleBuckets.size() + 1> t;
            for (size_t b = 0; b < t.size(); ++b)
                t[b] = "le=\"" + (b < kCycleBuckets.size() ? num(kCycleBuckets[b]) : std::string("+Inf")) + "\"";
            return t;
        }();
        w.family(name.c_str(), "histogram", help);
        for (const auto &p : g.plcs) {
            const std::string l = plcLabel(p);
            uint64_t cumulative = 0;
            for (size_t k = 0; k < les.size(); ++k) {
                cumulative += counts(p, k);
                w.sample(name + "_bucket", l, static_cast<double>(cumulative), les[k]);
            }
            w.sample(name + "_sum", l, sum(p));
            w.sample(name + "_count", l, static_cast<double>(cumulative));
        }
    };
    histogram(
        "plc_read_cycle_duration_seconds", "Time a read cycle of all the PLC's items took.",
        [](const PlcState &p, size_t k) { return p.cycleBuckets[k]; }, [](const PlcState &p) { return p.cycleSeconds; });
    histogram(
        "plc_job_duration_seconds", "Time a job (read or write) on the link took, with all its attempts.",
        [](const PlcState &p, size_t k) { return uint64_t{p.jobDurations.Count[k]}; },
        [](const PlcState &p) { return static_cast<double>(p.jobDurations.TotalMicroseconds) / 1e6; });
    perPlc("plc_last_good_read_age_seconds", "gauge", "Seconds since an item of the PLC was last read good (+Inf: never).",
           [&](const PlcState &p, const std::string &l) {
               const double a = p.goodReadAt == Clock::time_point{}
                                    ? HUGE_VAL
                                    : std::chrono::duration<double>(g.now - p.goodReadAt).count();
               w.sample("plc_last_good_read_age_seconds", l, a);
           });
    perPlc("plc_items", "gauge", "The PLC's items by quality of their last read.",
           [&](const PlcState &p, const std::string &l) {
               int good = 0, bad = 0;
               for (const auto &i : p.items) {
                   good += i.good;
                   bad += !i.good;
               }
               w.sample("plc_items", l, good, "quality=\"good\"");
               w.sample("plc_items", l, bad, "quality=\"bad\"");
           });
    perPlc("plc_writes_total", "counter", "Item writes from MQTT by result.",
           [&](const PlcState &p, const std::string &l) {
               w.sample("plc_writes_total", l, static_cast<double>(p.writesDone), "result=\"ok\"");
               w.sample("plc_writes_total", l, static_cast<double>(p.writesFailed), "result=\"failed\"");
           });
    perPlc("plc_queued_writes", "gauge", "Item writes waiting for the PLC.",
           [&](const PlcState &p, const std::string &l) { w.sample("plc_queued_writes", l, p.queuedWrites); });
    perPlc("plc_served_jobs_total", "counter", "Jobs the PLC started on served blocks, by result.",
           [&](const PlcState &p, const std::string &l) {
               w.sample("plc_served_jobs_total", l, static_cast<double>(p.servedOk), "result=\"ok\"");
               w.sample("plc_served_jobs_total", l, static_cast<double>(p.servedFailed), "result=\"failed\"");
           });
    return w.text_;
}

} // namespace gateway
