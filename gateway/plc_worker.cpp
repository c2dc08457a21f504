#include "plc_worker.h"

#include "item_value.h"
#include "log.h"
#include "mqtt_link.h"
#include "publisher.h"

#include <sondrik.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace gateway {

namespace {

using Clock = std::chrono::steady_clock;
std::string displayValue(const ItemConfig &config, const std::vector<int> &words);

#ifdef SONDRIK_HAS_SERVED_BLOCKS
void RK512_CALL OnServed(short, const RK512ServedJob *, void *user)
{
    static_cast<PlcWorker *>(user)->publishServed();
}
#endif
using std::chrono::milliseconds;

// Read items sit on page 1 (the active page: a page read each cycle asks for all of them);
// the items that carry writes sit on page 0 in read mode "on request" with state 0, so they
// are never read and keep the outcome of their last write.
constexpr short kReadPage = 1;
constexpr short kWritePage = 0;

// Writes waiting per item: more are refused at once, not kept for minutes of line time.
constexpr size_t kMaxQueuedWrites = 32;
// How long after its result a request counts as handed over again when it comes once more
// with the same id and value (and nothing else came for the item in between).
constexpr auto kRedeliveryWindow = std::chrono::seconds(2);

// Operand numbers from one word to the next: the byte-addressed words (EW AW MW PE PA) go
// in steps of two.
short step(short type)
{
    return type >= RK512_AREA_EW ? 2 : 1;
}

std::string errorText(int code)
{
    char buf[256];
    RK512_ErrorText(code, buf, sizeof buf);
    return buf;
}

} // namespace

PlcWorker::PlcWorker(short channel, const PlcConfig &config, const std::string &base, MqttLink &mqtt)
    : channel_(channel), config_(config), base_(base), mqtt_(mqtt), tracer_(channel, config.blockCheck)
{
    for (const auto &ic : config_.items) {
        Item item;
        item.config = ic;
        item.words = itemWords(ic);
        items_.push_back(std::move(item));
    }
    state_.name = config_.name;
    state_.device = config_.device;
    state_.cycleMs = config_.cycleMs;
    for (const auto &ic : config_.items)
        state_.items.push_back(ItemState{ic.name, ic.operand, {}, false, false, 0, {}});
    heartbeat_ = Clock::now().time_since_epoch().count();
    if (config_.trace)
        tracer_.request(Clock::time_point::max());
    // Test hook: with S5GATEWAY_TEST_HANG_FILE set, a worker whose PLC name that file holds
    // stops in its loop as a worker caught in a call that never returns would (only a stop
    // ends it), so that a test sees the watchdog pings stop.
    if (const char *f = std::getenv("S5GATEWAY_TEST_HANG_FILE"))
        hangFile_ = f;
}

PlcWorker::~PlcWorker()
{
    stop();
}

std::string PlcWorker::topic(const std::string &suffix) const
{
    return base_ + "/" + config_.name + "/" + suffix;
}

bool PlcWorker::setup()
{
    const short ch = channel_;
    RK512_CloseComm(ch);
    RK512_ClearItems(ch);
    bool ok = RK512_SetComm(ch, 1, config_.baud, static_cast<uint8_t>(config_.parity),
                            static_cast<uint8_t>(config_.dataBits), static_cast<uint8_t>(config_.stopBits), 0);
    ok = ok && RK512_SetCommDevice(ch, config_.device.c_str());
    // No pause between telegrams: the cycle is paced by the page reads this program asks for.
    ok = ok && RK512_SetParam(ch, config_.timeoutMs, 0, config_.resetMs, static_cast<short>(config_.attempts),
                              config_.blockCheck, config_.periphery);
    ok = ok && RK512_SetTelegramDataLimit(ch, static_cast<short>(config_.telegramDataLimit));
    if (!ok) {
        logLine(Level::Error, "plc " + config_.name + ": the library refused the line settings");
        return false;
    }
    // An item of several words is as many items of the table in a row: they are read in one
    // job, and written in one job by RK512_SetValues.
    const auto addWords = [&](Item &item, short page, bool forWrite) {
        int first = -1;
        for (int k = 0; k < item.words; ++k) {
            const int address = item.config.address + k * step(item.config.type);
            const int r = address > 255 ? -1
                                        : RK512_AddItem(ch, page, item.config.type, item.config.db,
                                                        static_cast<short>(address), 1);
            if (r < 0 || (first >= 0 && r != first + k) || (forWrite && !RK512_SetState(ch, static_cast<short>(r), 0))) {
                logLine(Level::Error, "plc " + config_.name + ": the library refused item " + item.config.name);
                return false;
            }
            if (first < 0)
                first = r;
        }
        (forWrite ? item.writeIndex : item.readIndex) = static_cast<short>(first);
        return true;
    };
    for (auto &item : items_)
        if (!addWords(item, kReadPage, false))
            return false;
    for (auto &item : items_)
        if (item.config.writable && !addWords(item, kWritePage, true))
            return false;
#ifdef SONDRIK_HAS_SERVED_BLOCKS
    for (const auto &b : config_.servedBlocks) {
        const short access = static_cast<short>((b.read ? RK512_SERVE_READ : 0) | (b.write ? RK512_SERVE_WRITE : 0));
        if (!RK512_DefineServedBlock(ch, static_cast<short>(b.db), static_cast<short>(b.words), access)) {
            logLine(Level::Error, "plc " + config_.name + ": the library refused served block DB" + std::to_string(b.db));
            return false;
        }
    }
    // Each job is published as soon as it is served, not at the next cycle: the PLC's next
    // SEND naming the same coordination flag may follow sooner than that.
    if (!config_.servedBlocks.empty())
        RK512_SetServeProc(ch, &OnServed, this);
#endif
    RK512_SetActivePage(ch, kReadPage);
    return true;
}

// Jobs the PLC started itself (served blocks): one message each on <plc>/served, with the
// words as the served block holds them now, the time it was taken (ts) and its coordination
// flag. Once published, a SEND's flag is cleared, so that the PLC's next SEND is taken.
void PlcWorker::publishServed()
{
#ifdef SONDRIK_HAS_SERVED_BLOCKS
    const std::lock_guard served(servedMutex_); // the library's thread and the worker's, in order
    RK512ServedJob job{};
    while (RK512_WaitServedJob(channel_, &job, 0)) {
        const int error = job.Error & ~RK512_SERVED_UNCONFIRMED;
        const bool flag = job.CoordByte <= 254 && job.CoordBit <= 7;
        std::string values;
        if (error == 0 && job.Count > 0) {
            std::vector<int> v(static_cast<size_t>(job.Count));
            if (RK512_ReadServedBlock(channel_, job.NumDB, job.Start, job.Count, v.data(),
                                      static_cast<int>(v.size() * sizeof(int))) == 0)
                for (size_t i = 0; i < v.size(); ++i)
                    values += (i ? "," : "") + std::to_string(v[i]);
        }
        std::string json = std::string("{\"command\":\"") + (job.Command == 'A' ? "SEND" : "FETCH") +
                           "\",\"db\":" + std::to_string(job.NumDB) + ",\"start\":" + std::to_string(job.Start) +
                           ",\"count\":" + std::to_string(job.Count) + ",\"error\":" + std::to_string(error) +
                           ",\"sequence\":" + std::to_string(job.Sequence) +
                           ",\"ts\":" + jsonString(isoTime(std::chrono::system_clock::now()));
        if (flag)
            json += ",\"coord_byte\":" + std::to_string(job.CoordByte) + ",\"coord_bit\":" + std::to_string(job.CoordBit);
        if (job.Error & RK512_SERVED_UNCONFIRMED)
            json += ",\"unconfirmed\":true";
        json += ",\"values\":[" + values + "]}";
        mqtt_.publish(topic("served"), json, 0);
        {
            const std::lock_guard lock(stateMutex_);
            ++(error == 0 ? state_.servedOk : state_.servedFailed);
        }
        if (job.Command == 'A' && error == 0 && flag)
            RK512_ClearCoordFlag(channel_, job.CoordByte, job.CoordBit);
    }
#endif
}

void PlcWorker::start()
{
    if (events_)
        events_->plcStarted(config_);
    thread_ = std::thread([this] { run(); });
}

void PlcWorker::stop(const std::string &why)
{
    {
        const std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        stopRequested_ = true;
        stopReason_ = why;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    answerPendingWrites(why);
    tracer_.remove();
    if (RK512_IsStarted(channel_))
        RK512_StopPolling(channel_);
#ifdef SONDRIK_HAS_SERVED_BLOCKS
    for (const auto &b : config_.servedBlocks) // the channel may serve another PLC next
        RK512_DefineServedBlock(channel_, static_cast<short>(b.db), 0, 0);
    RK512_SetServeProc(channel_, nullptr, nullptr); // no thread of the channel serves any more
#endif
    if (RK512_IsOpen(channel_)) {
        RK512_CloseComm(channel_);
        logLine(Level::Info, "plc " + config_.name + ": port closed");
    }
    publishStopped(why);
}

// Every write still waiting gets its result; one on the line is taken back first, and
// whether it got through shows in the value written.
void PlcWorker::answerPendingWrites(const std::string &why)
{
    std::vector<WriteOutcome> outcomes;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        for (size_t i = 0; i < items_.size(); ++i) {
            auto &item = items_[i];
            for (auto &w : item.writes) {
                if (w.inFlight) {
                    takeBack(item);
                    const int error = RK512_GetErrorValue(channel_, item.writeIndex);
                    if (writtenValues(item) != w.valuesBefore &&
                        (error == 0 || error >= 3500)) {
                        outcomes.push_back({static_cast<int>(i), w.request.id, error == 0, error, errorText(error)});
                        continue;
                    }
                }
                outcomes.push_back({static_cast<int>(i), w.request.id, false, -1, "not written: " + why});
            }
            item.writes.clear();
        }
    }
    for (const auto &o : outcomes) {
        logLine(Level::Warning, "plc " + config_.name + ": write " + items_[static_cast<size_t>(o.item)].config.name +
                                    " id " + o.id + (o.ok ? " done" : ": " + o.text));
        publishResult(o.item, o.id, o.ok, o.error, o.text);
    }
}

// The PLC's status off line and every item that was published bad: a retained value must
// not look current once no one polls it. Each keeps the time of its last good read.
std::string PlcWorker::offlineReason() const
{
    if (!RK512_IsOpen(channel_)) {
        char why[256] = {};
        RK512_GetPortErrorText(channel_, why, sizeof why);
        if (why[0])
            return why;
        return "the port is not open";
    }
    const int code = RK512_LastErrorCode(channel_);
    return code != 0 ? errorText(code) : "the PLC does not answer";
}

void PlcWorker::publishStopped(const std::string &why)
{
    for (auto &item : items_) {
        if (!item.published)
            continue;
        item.good = false;
        item.error = -1;
        mqtt_.publishRetained(topic(item.config.name), itemStateJson(false, {}, -1, item.config, item.lastGood));
    }
    mqtt_.publishRetained(topic("status/reason"), why);
    mqtt_.publishRetained(topic("status"), "offline");
    if (events_)
        events_->plcStopped(config_.name);
}

void PlcWorker::requestRead(int item)
{
    {
        const std::lock_guard lock(mutex_);
        if (std::find(gets_.begin(), gets_.end(), item) == gets_.end())
            gets_.push_back(item);
    }
    wake_.notify_all();
}

int PlcWorker::itemIndex(const std::string &name) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].config.name == name)
            return static_cast<int>(i);
    return -1;
}

milliseconds PlcWorker::writeBound() const
{
    return milliseconds(config_.timeoutMs * config_.attempts * 3 + config_.resetMs + config_.cycleMs + 2000);
}

void PlcWorker::requestWrite(int item, const SetRequest &request, bool stale)
{
    std::optional<Item::Answered> again;
    std::string refusal;
    int refusalCode = -1;
    {
        const std::lock_guard lock(mutex_);
        Item &it = items_[static_cast<size_t>(item)];
        auto &writes = it.writes;
        const auto now = Clock::now();
        const auto same = [&](const std::string &id, const std::vector<int> &value) {
            return id == request.id && value == request.words;
        };
        if (request.id != "null") {
            for (const auto &w : writes)
                if (same(w.request.id, w.request.words))
                    return; // handed over again while it waits: its result is still to come
            // A stale one handed over again after a reconnect is answered as it was, however late.
            if (it.answered && same(it.answered->id, it.answered->value) &&
                (stale || now - it.answered->at < kRedeliveryWindow))
                again = it.answered;
        }
        if (!again)
            it.answered.reset(); // a later request with this id is a new one
        if (again) {
            // answered again below, not written again
        } else if (stale) {
            refusal = "not written: sent while the gateway was not connected";
        } else if (stopRequested_) {
            refusal = "not written: " + stopReason_;
        } else if (knownOffline_) {
            refusalCode = offlineCode_;
            refusal = "not written: the PLC is off line";
        } else if (writes.size() >= kMaxQueuedWrites) {
            refusal = "not written: " + std::to_string(kMaxQueuedWrites) + " writes already wait for this item";
        } else {
            writes.push_back(PendingWrite{request, now + writeBound(), false, {}});
            writesWaiting_ = true;
            wake_.notify_all();
            return;
        }
    }
    const std::string &name = items_[static_cast<size_t>(item)].config.name;
    if (again) {
        logLine(Level::Info, "plc " + config_.name + ": write " + name + " id " + again->id +
                                 " came again: answered again, not written again");
        publishResult(item, again->id, again->ok, again->error, again->text);
        return;
    }
    refusals().note("plc " + config_.name + ": write " + name + " id " + request.id + ": " + refusal);
    publishResult(item, request.id, false, refusalCode, refusal);
}

void PlcWorker::writeServed(int db, const ServedSetRequest &request, const std::string &requestTopic)
{
    const std::string name = "DB" + std::to_string(db);
    const auto block = std::find_if(config_.servedBlocks.begin(), config_.servedBlocks.end(),
                                    [db](const ServedBlockConfig &b) { return b.db == db; });
    std::string refusal;
    if (block == config_.servedBlocks.end())
        refusal = "not written: " + name + " is not a served block of PLC '" + config_.name + "'";
    else if (!request.ok)
        refusal = request.error;
    else if (request.start + static_cast<int>(request.values.size()) > block->words)
        refusal = "not written: words " + std::to_string(request.start) + ".." +
                  std::to_string(request.start + static_cast<int>(request.values.size()) - 1) + " are beyond " +
                  name + "'s " + std::to_string(block->words) + " words";
    if (!refusal.empty()) {
        refusals().note("mqtt: " + requestTopic + ": " + refusal);
        mqtt_.publish(requestTopic + "/result", setResultJson(request.id, false, -1, refusal), 1);
        return;
    }
    int error = -1;
#ifdef SONDRIK_HAS_SERVED_BLOCKS
    error = RK512_WriteServedBlock(channel_, static_cast<short>(db), static_cast<short>(request.start),
                                   static_cast<short>(request.values.size()), request.values.data(),
                                   static_cast<int>(request.values.size() * sizeof(int)));
#endif
    mqtt_.publish(requestTopic + "/result", setResultJson(request.id, error == 0, error, errorText(error)), 1);
}

void PlcWorker::publishResult(int item, const std::string &id, bool ok, int error, const std::string &text)
{
    mqtt_.publish(topic(items_[static_cast<size_t>(item)].config.name + "/set/result"),
                  setResultJson(id, ok, error, text), 1);
}

void PlcWorker::openPort()
{
    const auto now = Clock::now();
    if (now < nextOpen_)
        return;
    nextOpen_ = now + milliseconds(std::max(config_.resetMs, 1000));
    if (!RK512_OpenComm(channel_)) {
        if (!openFailureLogged_) // once, not once a second for months
        {
            char why[256] = {};
            RK512_GetPortErrorText(channel_, why, sizeof why);
            logLine(Level::Warning, "plc " + config_.name + ": cannot open " + config_.device + " (" + why +
                                        "), trying again every " + std::to_string(std::max(config_.resetMs, 1000)) +
                                        " ms");
        }
        openFailureLogged_ = true;
        return;
    }
    openFailureLogged_ = false;
    if (!RK512_StartPolling(channel_)) {
        logLine(Level::Error, "plc " + config_.name + ": cannot start polling");
        RK512_CloseComm(channel_);
        return;
    }
    logLine(Level::Info, "plc " + config_.name + ": polling " + config_.device + " every " +
                             std::to_string(config_.cycleMs) + " ms");
}

void PlcWorker::run()
{
    auto nextCycle = Clock::now();
    auto nextStats = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopRequested_)
                return;
        }
        heartbeat_ = Clock::now().time_since_epoch().count();
        if (!hangFile_.empty())
            testHang();
        if (!RK512_IsStarted(channel_))
            openPort();
        serviceWrites();
        if (!config_.servedBlocks.empty())
            publishServed();
        auto now = Clock::now();
        std::vector<int> gets;
        {
            const std::lock_guard lock(mutex_);
            gets.swap(gets_);
        }
        if (!gets.empty()) { // read now, and publish those items whether they changed or not
            for (const int i : gets)
                items_[static_cast<size_t>(i)].published = false;
            nextCycle = now;
        }
        if (now >= nextCycle) {
            readCycle();
            now = Clock::now();
            nextCycle += milliseconds(config_.cycleMs);
            if (nextCycle <= now)
                nextCycle = now + milliseconds(config_.cycleMs);
            serviceWrites();
        }
        publishTrace();
        if (now >= nextStats) {
            publishStats();
            nextStats += std::chrono::seconds(10);
        }
        std::unique_lock lock(mutex_);
        bool inFlight = false;
        for (const auto &item : items_)
            inFlight = inFlight || (!item.writes.empty() && item.writes.front().inFlight);
        // A write under way is looked at every few ms; otherwise sleep to the next cycle.
        auto until = std::min(nextCycle, nextStats);
        if (inFlight)
            until = std::min(until, Clock::now() + milliseconds(2));
        wake_.wait_until(lock, until, [&] { return stopRequested_ || writesWaiting_ || !gets_.empty(); });
        writesWaiting_ = false;
    }
}

void PlcWorker::readCycle()
{
    bool attempted = false;
    if (RK512_IsStarted(channel_)) {
        const auto t0 = Clock::now();
        // At most one cycle: an item that cannot be read (its block is missing, the line is
        // down) shows its error at the end of the cycle and stays requested.
        RK512_WaitPageRead(channel_, static_cast<uint32_t>(config_.cycleMs));
        lastCycleMs_ = static_cast<int>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
        recordCycle(std::chrono::duration<double>(Clock::now() - t0).count());
        ++cycles_;
        attempted = true;
    } else {
        attempted = true; // the port cannot be opened: nothing is read
    }
    publishItems(attempted);
}

void PlcWorker::publishItems(bool attempted)
{
    const bool online = RK512_IsStarted(channel_) && RK512_IsOnLine(channel_);
    const auto now = Clock::now();
    if (online != online_ || !statusPublished_) {
        if (online)
            onlineSince_ = now;
        else if (online_)
            onlineTotal_ += std::chrono::duration_cast<milliseconds>(now - onlineSince_);
        if (statusPublished_ || online || attempted) {
            const std::string reason = online ? std::string() : offlineReason();
            logLine(online ? Level::Info : Level::Warning,
                    "plc " + config_.name + (online ? ": on line" : ": off line: " + reason));
            // The reason beside the status, which stays plain online/offline for availability.
            mqtt_.publishRetained(topic("status/reason"), reason);
            mqtt_.publishRetained(topic("status"), online ? "online" : "offline");
            statusPublished_ = true;
            online_ = online;
        }
    }
    const int channelCode = RK512_IsOpen(channel_) ? RK512_LastErrorCode(channel_) : RK512_ErrorCode(channel_);
    {
        const std::lock_guard lock(mutex_);
        knownOffline_ = statusPublished_ && !online_;
        offlineCode_ = channelCode != 0 ? channelCode : 2;
    }
    if (events_)
        events_->plcState(config_.name, online, online ? 0 : (channelCode != 0 ? channelCode : 2));
    const std::string ts = isoTime(std::chrono::system_clock::now());
    for (auto &item : items_) {
        int state = 1;
        int error = 0;
        for (short k = 0; k < item.words; ++k) { // every word read, or the first word's failure
            const short index = static_cast<short>(item.readIndex + k);
            const int e = RK512_GetErrorValue(channel_, index);
            error = error != 0 ? error : e;
            if (RK512_GetState(channel_, index) != 1)
                state = RK512_GetState(channel_, index);
        }
        bool good = false;
        std::vector<int> value;
        int code = 0;
        if (online && error == 0 && state == 1) {
            good = true;
            value.resize(static_cast<size_t>(item.words)); // all words of one reading, never half of the next
            RK512_GetValues(channel_, item.readIndex, static_cast<short>(item.words), value.data(),
                            static_cast<int>(value.size() * sizeof(int)));
            item.lastGood = ts;
        } else if (error != 0) {
            code = error;
        } else if (!online && attempted) {
            code = channelCode != 0 ? channelCode : 2;
        } else {
            continue; // not read yet, no failure either: nothing to tell
        }
        if (item.published && item.good == good && item.value == value && item.error == code)
            continue;
        item.published = true;
        item.good = good;
        item.value = value;
        item.error = code;
        // ts: when the value was read; for a bad item when it was last read good.
        mqtt_.publishRetained(topic(item.config.name), itemStateJson(good, value, code, item.config, item.lastGood));
        if (events_)
            events_->itemChanged(config_.name, static_cast<int>(&item - items_.data()), good, value, code);
    }
    recordState();
    if (events_)
        events_->cycleDone(config_.name);
}

void PlcWorker::serviceWrites()
{
    std::vector<WriteOutcome> outcomes;
    // The front write of `item` ends: its result goes out below, and is kept for a request
    // that comes again.
    const auto finish = [&outcomes](size_t i, Item &item, bool ok, int error, std::string text) {
        const PendingWrite &w = item.writes.front();
        if (w.request.id != "null")
            item.answered = Item::Answered{w.request.id, w.request.words, ok, error, text, Clock::now()};
        outcomes.push_back({static_cast<int>(i), w.request.id, ok, error, std::move(text)});
        item.writes.pop_front();
    };
    {
        const std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (size_t i = 0; i < items_.size(); ++i) {
            auto &item = items_[i];
            while (!item.writes.empty()) {
                auto &w = item.writes.front();
                if (!w.inFlight) {
                    if (!RK512_IsStarted(channel_)) {
                        finish(i, item, false, -1, "not written: the port is not open");
                        continue;
                    }
                    if (now >= w.deadline) { // its bound counts from its arrival, not from here
                        finish(i, item, false, -1, "not written: it waited its time out behind other writes");
                        continue;
                    }
                    std::vector<int> words = w.request.words;
                    if (item.config.s5Format == RK512_FORMAT_BIT) {
                        // No job writes a bit: its byte or word as last read, with the bit
                        // changed. What the PLC changed in the other bits since that read is
                        // written over.
                        if (!item.good || item.value.empty()) {
                            finish(i, item, false, -1, "not written: the bit's byte or word has not been read yet");
                            continue;
                        }
                        const int mask = 1 << item.config.s5Length;
                        words = {words[0] ? (item.value[0] | mask) : (item.value[0] & ~mask)};
                    }
                    w.valuesBefore = writtenValues(item);
                    RK512_SetValues(channel_, item.writeIndex, static_cast<short>(words.size()), words.data(),
                                    static_cast<int>(words.size() * sizeof(int)));
                    w.inFlight = true;
                    break;
                }
                bool done = true;
                for (short k = 0; k < item.words; ++k)
                    done = done && RK512_GetState(channel_, static_cast<short>(item.writeIndex + k)) == 4;
                if (done) {
                    int error = 0;
                    for (short k = 0; k < item.words && error == 0; ++k)
                        error = RK512_GetErrorValue(channel_, static_cast<short>(item.writeIndex + k));
                    finish(i, item, error == 0, error, errorText(error));
                    continue;
                }
                if (now < w.deadline)
                    break;
                // Given up: the write is taken back so that it cannot go out later unseen. A
                // write step running right now ends first (the setter waits for it); whether it
                // got through shows in the value written, which only writes change here.
                takeBack(item);
                const int error = RK512_GetErrorValue(channel_, item.writeIndex);
                if (writtenValues(item) != w.valuesBefore && (error == 0 || error >= 3500)) {
                    finish(i, item, error == 0, error, errorText(error));
                } else if (error == 0 || error == 3) {
                    // (the item's own text for 3 says it goes out again: it does not, it was taken back)
                    finish(i, item, false, 3, "not written in time, cancelled: it did not get through on the link");
                } else {
                    finish(i, item, false, error, "not written in time, cancelled: " + errorText(error));
                }
            }
        }
    }
    for (const auto &o : outcomes) {
        (o.ok ? writesDone_ : writesFailed_)++;
        const auto &name = items_[static_cast<size_t>(o.item)].config.name;
        logLine(o.ok ? Level::Info : Level::Warning,
                "plc " + config_.name + ": write " + name + " id " + o.id +
                    (o.ok ? " done" : " failed: " + std::to_string(o.error) + " " + o.text));
        publishResult(o.item, o.id, o.ok, o.error, o.text);
    }
}

std::vector<int> PlcWorker::writtenValues(const Item &item) const
{
    std::vector<int> v;
    for (short k = 0; k < item.words; ++k)
        v.push_back(RK512_GetReadValue(channel_, static_cast<short>(item.writeIndex + k)));
    return v;
}

void PlcWorker::takeBack(const Item &item) const
{
    RK512_SetStates(channel_, item.writeIndex, static_cast<short>(item.words), 0); // all words or none
}

void PlcWorker::publishStats()
{
    const auto now = Clock::now();
    auto onlineMs = onlineTotal_;
    if (online_)
        onlineMs += std::chrono::duration_cast<milliseconds>(now - onlineSince_);
    const std::string json =
        "{\"cycles\": " + std::to_string(cycles_) + ", \"errors\": " + std::to_string(RK512_ErrorCount(channel_)) +
        ", \"last_cycle_ms\": " + std::to_string(lastCycleMs_) + ", \"cycle_ms\": " + std::to_string(lastCycleMs_) +
        ", \"online_s\": " +
        std::to_string(onlineMs.count() / 1000) + ", \"writes\": " + std::to_string(writesDone_) +
        ", \"writes_failed\": " + std::to_string(writesFailed_) + ", \"ts\": \"" +
        isoTime(std::chrono::system_clock::now()) + "\"}";
    mqtt_.publish(topic("stats"), json, 0);
}

} // namespace gateway

namespace gateway {

namespace {
// The value as the page shows it: the item's S5 format as text ("KG +0.1250000+01"; a scaled
// one's value after its raw S5 text) and its unit.
std::string displayValue(const ItemConfig &config, const std::vector<int> &words)
{
    std::string v = valueText(config, words);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    if (config.scale && config.s5Format != 0) // the S5 text is the raw value's
        v += " = " + numberText(decodeItem(config, words).number);
    if (!config.unit.empty())
        v += " " + config.unit;
    return v;
}
} // namespace

void PlcWorker::recordCycle(double seconds)
{
    const std::lock_guard lock(stateMutex_);
    size_t b = 0;
    while (b < kCycleBuckets.size() && seconds > kCycleBuckets[b])
        ++b;
    ++state_.cycleBuckets[b];
    state_.cycleSeconds += seconds;
}

void PlcWorker::recordState()
{
    RK512LinkCounters link{};
    RK512_GetLinkCounters(channel_, &link, sizeof link);
    RK512JobDurations jobs{};
    RK512_GetJobDurations(channel_, &jobs, sizeof jobs);
    const int errors = RK512_ErrorCount(channel_);
    const int last = RK512_IsOpen(channel_) ? RK512_LastErrorCode(channel_) : RK512_ErrorCode(channel_);
    const std::string reason = statusPublished_ && !online_ ? offlineReason() : std::string();
    int queued = 0;
    {
        const std::lock_guard lock(mutex_);
        for (const auto &item : items_)
            queued += static_cast<int>(item.writes.size());
    }
    const auto now = Clock::now();
    const std::lock_guard lock(stateMutex_);
    PlcState &s = state_;
    s.statusKnown = statusPublished_;
    s.online = online_;
    s.reason = reason;
    s.lastError = last > 0 ? last : 0;
    s.lastErrorText = s.lastError ? errorText(s.lastError) : std::string();
    s.lastCycleMs = lastCycleMs_;
    s.cycles = cycles_;
    s.errors = errors > 0 ? errors : 0;
    s.link = link;
    s.jobDurations = jobs;
    s.writesDone = writesDone_;
    s.writesFailed = writesFailed_;
    s.queuedWrites = queued;
    bool anyGood = false;
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item &item = items_[i];
        ItemState &is = s.items[i];
        is.read = item.published;
        is.good = item.published && item.good;
        is.error = item.error;
        if (is.good) {
            is.value = displayValue(item.config, item.value);
            is.goodAt = now;
            anyGood = true;
        }
    }
    if (anyGood)
        s.goodReadAt = now;
}

PlcState PlcWorker::state() const
{
    PlcState copy;
    {
        const std::lock_guard lock(stateMutex_);
        copy = state_;
    }
    copy.trace = tracer_.recent();
    return copy;
}

bool PlcWorker::alive(Clock::time_point now) const
{
    // The loop's longest round: a cycle's wait and read, a write given up (its taking back
    // waits for the write step under way) and a link reset, with a second to spare.
    const auto bound = milliseconds(2 * config_.cycleMs + config_.timeoutMs * config_.attempts * 3 +
                                    config_.resetMs + 1000);
    return now - Clock::time_point(Clock::duration(heartbeat_.load())) <= bound;
}

void PlcWorker::traceFor(std::chrono::seconds seconds)
{
    tracer_.request(seconds.count() > 0 ? Clock::now() + seconds : Clock::time_point{});
    wake_.notify_all();
}

void PlcWorker::publishTrace()
{
    const bool on = tracer_.apply();
    {
        const std::lock_guard lock(stateMutex_);
        state_.tracing = on;
    }
    long long dropped = 0;
    const auto lines = tracer_.take(dropped);
    for (const auto &l : lines)
        mqtt_.publish(topic("trace"),
                      "{\"ts\": " + jsonString(l.ts) + ", \"dir\": \"" + (l.sent ? "sent" : "received") +
                          "\", \"text\": " + jsonString(l.text) + "}",
                      0);
    if (dropped > 0)
        mqtt_.publish(topic("trace"),
                      "{\"ts\": " + jsonString(isoTime(std::chrono::system_clock::now())) +
                          ", \"dropped\": " + std::to_string(dropped) + "}",
                      0);
}

void PlcWorker::testHang()
{
    std::ifstream in(hangFile_);
    std::string name;
    if (!(in >> name) || name != config_.name)
        return;
    logLine(Level::Warning, "plc " + config_.name + ": test hook: the worker hangs");
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopRequested_; });
}

} // namespace gateway
