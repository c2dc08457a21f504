// Soak: channels poll in-process S5 simulators that inject random faults (noise, NAK,
// silence, wrong block check, a telegram of the partner first, collisions, PLC error
// numbers, delays) while four client threads set values, bits and masks, wait for them and
// wait for reads. The third channel talks to a simulator that acts as a real communications
// processor (at most 64 data bytes a telegram): its polled reads and a batch of 40 words
// that a fifth client writes at once go in pieces, and the faults land inside them. The
// fourth channel reaches its simulator as tcp:// through ser2net (Debian, on a free loopback
// port), which is killed and started again every 20 to 40 s: the connection drops without a
// goodbye, mid-telegram or between telegrams, and the channel comes back by itself. The
// fifth channel's PLC starts jobs of its own while it is polled: it pushes (SEND) eight
// words of its DB20 into the channel's served DB20, pulls (FETCH) four words of the
// channel's DB21, which a client thread keeps rewriting, and pushes into a DB22 the channel
// does not serve; every 40th request of the channel meets one of these jobs head on.
// Every write is accounted for:
//   confirmed  the wait ended without an error and the simulator's memory holds the value
//   refused    the wait ended with the PLC's error number in the item (reported to the client)
//   pending    the wait timed out; the value is still requested (checked at the end)
//   lost       anything else: a confirmed value the simulator does not hold, a value that
//              was never written by the end, or an older value written after a newer one
// Every job of the PLC's is accounted for: served (its reaction came back with 0), refused
// with its number (0x0A for DB22), or failed on the line; and the data it moved is checked:
//   push  after each one served, the channel's DB20 holds exactly the eight words pushed;
//         only then does the PLC's program count them up
//   pull  the four words pulled are one write of the client's, never older than the last
//   end   once the soak is over, one more push and a pull of the client's last write
// Prints the figures and exits non-zero when a write is lost, a read brought a wrong value,
// a PLC job moved wrong data or ended in no way accounted for, or open descriptors or
// threads grew.
//
//   soak [SECONDS]      (default 600)
#include "s5sim/simulator.h"
#include "sondrik.h"
#include "bench_support.h"
#include "../tests/support/ser2net.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using benchsupport::StatusField;

namespace {

// Channels 0 and 1: plain partners on a pty.
constexpr int kChannels = 5;
constexpr short kSplitChannel = 2; // a real-CP partner: jobs go in pieces
constexpr short kTcpChannel = 3;   // through a device server that drops the connection
constexpr short kServeChannel = 4; // its PLC starts SEND and FETCH jobs of its own
constexpr int kPushDb = 20, kPushWords = 8, kPushPeriodMs = 230;
constexpr int kPushFlagByte = 5, kPushFlagBit = 2;
constexpr int kPullDb = 21, kPullWords = 4, kPullPeriodMs = 310;
constexpr int kUnservedDb = 22, kUnservedPeriodMs = 970; // refused by the channel: 0x0A
constexpr int kServedWriteMs = 100; // the client rewrites DB21 this often
constexpr uint32_t kCollideEvery = 40;
constexpr int kDropMinMs = 20000, kDropMaxMs = 40000;
constexpr short kPieceBytes = 64;
constexpr int kBatchDb = 4;        // the batch written at once on the split channel
constexpr int kBatchWords = 40;    // 80 bytes: two pieces
constexpr int kClients = 4;
constexpr int kWriteDb = 1; // items the clients write: DB1, 10 words per client
constexpr int kReadDb = 2;  // items polled cyclically: DB2.DW0..7, fixed in the simulator
constexpr int kReadItems = 8;
constexpr int kSplitReadItems = 80; // 160 bytes: three pieces
constexpr uint32_t kWaitMs = 4000;
constexpr short kReadModeOnRequest = 1;
constexpr short kReadModeCyclic = 2;

// Item kinds of one client on one channel, at DB1.DW(10 * client + kind).
enum Kind { kValueA, kValueB, kBits, kMask, kKinds };

int OpenFds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

struct Resources {
    int fds;
    long threads;
    long rssKb;
};

bool AllPortsOpen()
{
    for (short ch = 0; ch < kChannels; ++ch)
        if (!RK512_IsOpen(ch))
            return false;
    return true;
}

std::mutex dropLock; // held while the device server is away, and while resources are counted

// A link reset closes its port for TimeReset ms, so descriptors are counted at a moment
// when every port is open (looked at before and after the count; bounded).
Resources Measure()
{
    const std::lock_guard<std::mutex> g(dropLock);
    Resources r{OpenFds(), StatusField("Threads"), StatusField("VmRSS")};
    for (int i = 0; i < 1000; ++i) {
        if (AllPortsOpen()) {
            const int fds = OpenFds();
            if (AllPortsOpen()) {
                r.fds = fds;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r;
}

int ReadItems(short ch)
{
    return ch == kSplitChannel ? kSplitReadItems : kReadItems;
}

// Error numbers a communications processor gives for a telegram of the wrong length or out
// of sequence: on the split channel such a refusal means the library's pieces went wrong.
bool IsCpComplaint(int errorNumber)
{
    return errorNumber == 0x34 || errorNumber == 0x36;
}

// The item's write was refused by the PLC for a reason of its own.
bool RefusedByPlc(short ch, int error)
{
    return error >= 3500 && !(ch == kSplitChannel && IsCpComplaint(error % 500));
}

uint16_t ReadItemValue(int i)
{
    return static_cast<uint16_t>(0x1010 * (i + 1)); // DLE bytes travel doubled
}

struct Counters {
    std::atomic<long> writes{0}, confirmed{0}, refused{0}, pending{0}, lost{0};
    std::atomic<long> reads{0}, readTimeouts{0}, wrongReads{0};
    std::atomic<long> faults{0}, telegrams{0}, recoveries{0};
    std::atomic<long> batches{0}, batchesPending{0};
    std::atomic<long> drops{0};
    // The PLC's own jobs on the serving channel, as the PLC saw them end.
    std::atomic<long> plcJobs{0}, plcServed{0}, plcRefused{0}, plcFailed{0}, plcUnaccounted{0};
    std::atomic<long> plcWrongData{0};
    std::atomic<long> servedRecords{0}, refusedRecords{0}; // the channel's records of them
};

Counters counters;
std::atomic<bool> running{true};

struct Line {
    std::unique_ptr<s5sim::Simulator> sim;
    std::string path;
    std::unique_ptr<testsupport::Ser2net> server; // the tcp:// channel's device server
    // Every value the simulator accepted per word of DB1, for the order check; guarded.
    std::mutex lock;
    std::map<int, uint16_t> lastWritten;
    std::map<int, bool> monotonic; // words written with rising values
    long outOfOrder = 0;
    // The channel's last exchanges on the line (its line trace), printed when it lost a write.
    // Kept raw and cheap: the trace function runs on the polling thread inside the exchange.
    struct Chunk {
        std::chrono::steady_clock::time_point at;
        int direction = 0;
        int count = 0;
        uint8_t bytes[24] = {};
    };
    static constexpr size_t kTraceChunks = 4096;
    Chunk trace[kTraceChunks];
    size_t traceNext = 0; // written by the polling thread only
    bool traceShown = false;
};

Line lines[kChannels];

// The serving channel: the PLC program's push value (counted up after each push served),
// the client's last write of DB21, and the last value the PLC pulled. Guarded by
// servedLock; servedChanged wakes the final check.
std::mutex servedLock;
std::condition_variable servedChanged;
uint16_t pushValue = 1;
uint16_t pullWritten = 0;
uint16_t lastPulled = 0;
long pushesServed = 0;

std::vector<uint16_t> Same(int n, uint16_t v)
{
    return std::vector<uint16_t>(static_cast<size_t>(n), v);
}

// On the simulator's thread, as each job of its own ends; its next one waits until this
// returns, so the PLC's memory does not change under the checks.
void OnPlcJob(const s5sim::OwnJob &job)
{
    ++counters.plcJobs;
    const bool expectRefusal = job.command == 'A' && job.db == kUnservedDb;
    if (!job.completed) {
        ++counters.plcFailed;
        return;
    }
    if (job.errorNumber != 0) {
        // 0x2A: the push came before the client had cleared the flag; the PLC sends it again.
        if ((expectRefusal && job.errorNumber == 0x0A) || (job.db == kPushDb && job.errorNumber == 0x2A)) {
            ++counters.plcRefused;
        } else {
            std::fprintf(stderr, "plc job %c DB%d refused with 0x%02X\n", job.command, job.db, job.errorNumber);
            ++counters.plcUnaccounted;
        }
        return;
    }
    if (expectRefusal) {
        std::fprintf(stderr, "plc job into DB%d, which is not served, was served\n", job.db);
        ++counters.plcUnaccounted;
        return;
    }
    ++counters.plcServed;
    Line &l = lines[kServeChannel];
    std::lock_guard<std::mutex> g(servedLock);
    if (job.command == 'A') {
        int got[kPushWords] = {};
        RK512_ReadServedBlock(kServeChannel, kPushDb, 0, kPushWords, got, sizeof got);
        for (int w : got)
            if (w != pushValue) {
                std::fprintf(stderr, "plc push %u served, but DB20 holds %d\n", pushValue, w);
                ++counters.plcWrongData;
                break;
            }
        ++pushValue; // the next push carries new words
        l.sim->setWords(kPushDb, 0, Same(kPushWords, pushValue));
        ++pushesServed;
    } else {
        const uint16_t p = l.sim->word(s5sim::Area::DB, kPullDb, 0);
        bool whole = true;
        for (int i = 1; i < kPullWords; ++i)
            whole = whole && l.sim->word(s5sim::Area::DB, kPullDb, i) == p;
        if (!whole || p < lastPulled || p > pullWritten) {
            std::fprintf(stderr, "plc pull got %u (whole %d), last pulled %u, last written %u\n", p, whole, lastPulled,
                         pullWritten);
            ++counters.plcWrongData;
        }
        lastPulled = p;
    }
    servedChanged.notify_all();
}

// On the channel's thread, once the reaction to a job of the PLC's is out.
void RK512_CALL OnServed(short, const RK512ServedJob *job, void *)
{
    if (job->NumDB == kPushDb || job->NumDB == kPullDb)
        ++(job->Error == 0 ? counters.servedRecords : counters.refusedRecords);
    if (job->NumDB == kPushDb && (job->Error & ~RK512_SERVED_UNCONFIRMED) == 0)
        RK512_ClearCoordFlag(kServeChannel, kPushFlagByte, kPushFlagBit); // the data is taken
    else if (job->NumDB == kUnservedDb)
        ++(job->Error == 0x0A ? counters.refusedRecords : counters.servedRecords);
}

// The client's side of the pulls: DB21 rewritten at once, all four words, with a rising value.
void ServedWriterThread()
{
    while (running) {
        {
            std::lock_guard<std::mutex> g(servedLock);
            if (pullWritten == 0xFFFF)
                return;
            ++pullWritten;
            const std::vector<int> v(kPullWords, pullWritten);
            RK512_WriteServedBlock(kServeChannel, kPullDb, 0, kPullWords, v.data(), kPullWords * 4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kServedWriteMs));
    }
}

void RK512_CALL KeepTrace(short ch, int direction, const unsigned char *data, int count, void *)
{
    Line &l = lines[ch];
    Line::Chunk &c = l.trace[l.traceNext % Line::kTraceChunks];
    c.at = std::chrono::steady_clock::now();
    c.direction = direction;
    c.count = count;
    std::memcpy(c.bytes, data, static_cast<size_t>(std::min<int>(count, sizeof c.bytes)));
    ++l.traceNext;
}

// Shown once the channel's polling thread has been stopped.
void ShowTrace(short ch)
{
    Line &l = lines[ch];
    if (l.traceShown)
        return;
    l.traceShown = true;
    std::fprintf(stderr, "channel %d, its last exchanges (ms; -> sent, <- received):\n", ch);
    const size_t n = std::min(l.traceNext, Line::kTraceChunks);
    const auto chunk = [&](size_t i) -> const Line::Chunk & { return l.trace[i % Line::kTraceChunks]; };
    // A channel that keeps starting over shows the same STX again and again: the exchanges
    // that led there are the ones worth seeing.
    size_t end = l.traceNext;
    while (end > l.traceNext - n && chunk(end - 1).count == 1 && chunk(end - 1).bytes[0] == 0x02 &&
           chunk(end - 1).direction == RK512_TRACE_SENT)
        --end;
    if (end < l.traceNext)
        std::fprintf(stderr, "  (then %zu times STX alone)\n", l.traceNext - end);
    const size_t first = std::max(l.traceNext - n, end >= 48 ? end - 48 : 0);
    const auto last = chunk(std::max(end, first + 1) - 1).at;
    for (size_t i = first; i < std::min(end + 4, l.traceNext); ++i) {
        const Line::Chunk &c = chunk(i);
        std::fprintf(stderr, "  %9.3f %s", std::chrono::duration<double, std::milli>(c.at - last).count(),
                     c.direction == RK512_TRACE_SENT ? "->" : "<-");
        for (int b = 0; b < c.count && b < static_cast<int>(sizeof c.bytes); ++b)
            std::fprintf(stderr, " %02X", c.bytes[b]);
        std::fprintf(stderr, "%s\n", c.count > static_cast<int>(sizeof c.bytes) ? " ..." : "");
    }
}

short ItemIndex(int client, int kind)
{
    return static_cast<short>(client * kKinds + kind);
}

int Word(int client, int kind)
{
    return 10 * client + kind;
}

void SetUpChannel(short ch)
{
    Line &l = lines[ch];
    s5sim::Options o;
    o.keepLog = false;
    o.charTimeoutMs = 200;
    // A telegram being received is given up before the channel's next attempt (time-out
    // 100 ms, link reset 50 ms): with a longer character delay time, a DLE that came after
    // the channel had given up would leave the simulator taking every later STX as telegram
    // content, and the line would never come back.
    o.charDelayMs = 80;
    if (ch == kSplitChannel)
        o.maxData = kPieceBytes;
    if (ch == kServeChannel) {
        // The push carries a coordination flag, as PLC programs commonly set it: the
        // channel refuses it with 0x2A until the client has cleared the flag (OnServed).
        o.push = {{kPushDb, 0, kPushWords, kPushPeriodMs, kPushFlagByte, kPushFlagBit},
                  {kUnservedDb, 0, 2, kUnservedPeriodMs}};
        o.pull = {{kPullDb, 0, kPullWords, kPullPeriodMs}};
        o.collideEvery = kCollideEvery;
    }
    l.sim = std::make_unique<s5sim::Simulator>(o);
    if (ch == kServeChannel) {
        l.sim->setWords(kPushDb, 0, Same(kPushWords, pushValue));
        l.sim->onOwnJob(OnPlcJob);
    }
    for (int i = 0; i < ReadItems(ch); ++i)
        l.sim->setWord(s5sim::Area::DB, kReadDb, i, ReadItemValue(i));
    for (int c = 0; c < kClients; ++c)
        for (int k : {kValueA, kValueB})
            l.monotonic[Word(c, k)] = true;
    l.sim->onJob([&l](const s5sim::LoggedJob &job) {
        ++counters.telegrams;
        if (job.command != 'A' || job.area != 'D' || job.db != kWriteDb || job.continuation || !job.accepted ||
            job.errorNumber != 0)
            return;
        std::lock_guard<std::mutex> g(l.lock);
        for (size_t i = 0; i + 1 < job.payload.size(); i += 2) {
            const int word = job.start + static_cast<int>(i / 2);
            const uint16_t v = static_cast<uint16_t>(job.payload[i] << 8 | job.payload[i + 1]);
            auto last = l.lastWritten.find(word);
            if (l.monotonic.count(word) && last != l.lastWritten.end() && v < last->second)
                ++l.outOfOrder;
            l.lastWritten[word] = v;
        }
    });
    l.path = l.sim->openPty();
    std::string device = l.path;
    if (ch == kTcpChannel && !l.path.empty()) {
        l.server = std::make_unique<testsupport::Ser2net>(
            l.path, "9600e81",
            std::vector<testsupport::Ser2net::Accepter>{{false, "    kickolduser: true\n    chardelay: false\n"}});
        if (!testsupport::HaveSer2net() || !l.server->Start()) {
            std::fprintf(stderr, "soak: ser2net (/usr/sbin/ser2net) did not start\n");
            std::exit(2);
        }
        device = l.server->Url(0);
    }
    if (l.path.empty() || !RK512_SetCommDevice(ch, device.c_str()) || !RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0) ||
        !RK512_SetParam(ch, 100, 2, 50, 2, true, false) ||
        !RK512_SetTelegramDataLimit(ch, ch == kSplitChannel ? kPieceBytes : 0)) {
        std::fprintf(stderr, "soak: cannot set up channel %d\n", ch);
        std::exit(2);
    }
    RK512_ClearItems(ch);
    RK512_SetTraceProc(ch, KeepTrace, nullptr);
    for (int c = 0; c < kClients; ++c)
        for (int k = 0; k < kKinds; ++k)
            if (RK512_AddItem(ch, 0, 0, kWriteDb, static_cast<short>(Word(c, k)), kReadModeOnRequest) !=
                ItemIndex(c, k))
                std::exit(2);
    for (int i = 0; i < ReadItems(ch); ++i)
        RK512_AddItem(ch, 0, 0, kReadDb, static_cast<short>(i), kReadModeCyclic);
    if (ch == kSplitChannel)
        for (int i = 0; i < kBatchWords; ++i)
            RK512_AddItem(ch, 0, 0, kBatchDb, static_cast<short>(i), kReadModeOnRequest);
    if (ch == kServeChannel &&
        (!RK512_DefineServedBlock(ch, kPushDb, kPushWords, RK512_SERVE_WRITE) ||
         !RK512_DefineServedBlock(ch, kPullDb, kPullWords, RK512_SERVE_READ) ||
         !RK512_SetServeProc(ch, OnServed, nullptr))) {
        std::fprintf(stderr, "soak: cannot serve on channel %d\n", ch);
        std::exit(2);
    }
    if (!RK512_OpenComm(ch) || !RK512_StartPolling(ch)) {
        std::fprintf(stderr, "soak: cannot start channel %d\n", ch);
        std::exit(2);
    }
}

// Injects a random fault into a random line whenever its queue is empty.
void FaultThread()
{
    std::mt19937 rng(1234);
    static const uint8_t plcErrors[] = {0x0A, 0x0C, 0x10, 0x16, 0x34, 0x36};
    while (running) {
        const size_t which = rng() % kChannels;
        Line &l = lines[which];
        if (l.sim->pendingFaults() == 0) {
            s5sim::Fault f;
            switch (rng() % 13) {
            case 0: f.kind = s5sim::FaultKind::NakStx; break;
            case 1: f.kind = s5sim::FaultKind::SilentStx; break;
            case 2: f.kind = s5sim::FaultKind::NakRequest; break;
            case 3: f.kind = s5sim::FaultKind::SilentRequest; break;
            case 4: f.kind = s5sim::FaultKind::NakReaction; break;
            case 5: f.kind = s5sim::FaultKind::SilentReaction; break;
            case 6: f.kind = s5sim::FaultKind::WrongBcc; break;
            case 7:
                f.kind = s5sim::FaultKind::PlcError;
                f.errorNumber = plcErrors[rng() % sizeof plcErrors];
                // The real-CP partner refuses a wrong length or sequence only when the
                // library sent one: on its line those two numbers are never injected.
                if (which == kSplitChannel && IsCpComplaint(f.errorNumber))
                    f.errorNumber = 0x0A;
                break;
            case 8:
                f.kind = s5sim::FaultKind::Garbage; // noise on the line
                for (uint32_t n = 1 + rng() % 6; n > 0; --n)
                    f.bytes.push_back(static_cast<uint8_t>(rng()));
                break;
            // A telegram of the partner's that wants no reaction: no PLC the serving channel
            // answers does that (its collisions are jobs of its own).
            case 9: f.kind = which == kServeChannel ? s5sim::FaultKind::NakStx : s5sim::FaultKind::SendFirst; break;
            // On the serving channel: the channel's DLE to the PLC's push is lost, and the PLC
            // sends it again instead of taking the reaction.
            case 10:
                f.kind = which == kServeChannel ? s5sim::FaultKind::LostDle : s5sim::FaultKind::Collide;
                f.delayMs = 300;
                break;
            case 11:
                f.kind = s5sim::FaultKind::Delay;
                f.delayMs = rng() % 150; // sometimes beyond the link time-out
                break;
            default:
                f.kind = s5sim::FaultKind::ShortData;
                f.count = 1;
                break;
            }
            l.sim->injectFault(f);
            ++counters.faults;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    }
}

// Kills the tcp:// channel's device server every 20 to 40 s and starts it again after up to
// 1.5 s (same port): every connection it held drops without a goodbye.
std::mutex dropWake;
std::condition_variable dropStop;

void DropThread()
{
    std::mt19937 rng(4321);
    Line &l = lines[kTcpChannel];
    std::unique_lock<std::mutex> w(dropWake);
    while (running) {
        const auto gap = std::chrono::milliseconds(kDropMinMs + rng() % (kDropMaxMs - kDropMinMs));
        if (dropStop.wait_for(w, gap, [] { return !running; }))
            break;
        const std::lock_guard<std::mutex> g(dropLock);
        l.server->Stop(SIGKILL);
        ++counters.drops;
        dropStop.wait_for(w, std::chrono::milliseconds(rng() % 1500), [] { return !running; });
        if (!l.server->Start()) {
            std::fprintf(stderr, "soak: ser2net did not start again\n");
            std::exit(2);
        }
    }
}

// Counts the times a channel came back on line after it went off line.
void MonitorThread()
{
    bool online[kChannels];
    for (short ch = 0; ch < kChannels; ++ch)
        online[ch] = RK512_IsOnLine(ch);
    while (running) {
        for (short ch = 0; ch < kChannels; ++ch) {
            const bool now = RK512_IsOnLine(ch);
            if (now && !online[ch])
                ++counters.recoveries;
            online[ch] = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What a client expects of one of its items.
struct Expectation {
    int value = 0;        // the last value requested
    bool pending = false; // its wait timed out
    bool refused = false; // the PLC refused it
};

// Waits for `value` on the item and accounts the outcome.
void Account(short ch, int client, int kind, int value, Expectation &e)
{
    const short index = ItemIndex(client, kind);
    ++counters.writes;
    e = {value, false, false};
    if (!RK512_WaitWriteValue(ch, index, value, kWaitMs)) {
        e.pending = true;
        ++counters.pending;
        return;
    }
    const uint16_t memory = lines[ch].sim->word(s5sim::Area::DB, kWriteDb, Word(client, kind));
    const int error = RK512_GetErrorValue(ch, index);
    if (memory == static_cast<uint16_t>(value) && error == 0) {
        ++counters.confirmed;
    } else if (RefusedByPlc(ch, error)) {
        e.refused = true;
        ++counters.refused;
    } else {
        std::fprintf(stderr, "lost: channel %d client %d kind %d value %d memory %u error %d\n", ch, client, kind,
                     value, memory, error);
        ++counters.lost;
    }
}

void ClientThread(int client, Expectation (*expect)[kKinds])
{
    std::mt19937 rng(static_cast<unsigned>(100 + client));
    int sequence[kChannels] = {};
    while (running) {
        const short ch = static_cast<short>(rng() % kChannels);
        switch (rng() % 6) {
        case 0:
        case 1: { // a rising value, set and then waited for
            const int kind = rng() % 2 ? kValueA : kValueB;
            const int v = ++sequence[ch];
            if (v > 0xFFFF)
                return;
            RK512_SetValue(ch, ItemIndex(client, kind), v);
            Account(ch, client, kind, v, expect[ch][kind]);
            break;
        }
        case 2: { // a bit set or reset
            Expectation &b = expect[ch][kBits];
            const short bit = static_cast<short>(rng() % 16);
            const bool on = rng() % 2;
            const int v = on ? (b.value | (1 << bit)) : (b.value & ~(1 << bit));
            if (!(on ? RK512_SetBit(ch, ItemIndex(client, kBits), bit) : RK512_ResetBit(ch, ItemIndex(client, kBits), bit)) ||
                RK512_GetValue(ch, ItemIndex(client, kBits)) != v) {
                ++counters.lost;
                std::fprintf(stderr, "lost: bit %d not in the requested value\n", bit);
            }
            Account(ch, client, kBits, v, b);
            break;
        }
        case 3: { // an OR or AND mask
            Expectation &m = expect[ch][kMask];
            const int mask = static_cast<int>(rng() & 0xFFFF);
            const bool orMask = rng() % 2;
            const int v = orMask ? (m.value | mask) : (m.value & mask);
            if (!(orMask ? RK512_SetOrMask(ch, ItemIndex(client, kMask), mask)
                         : RK512_SetAndMask(ch, ItemIndex(client, kMask), mask)) ||
                RK512_GetValue(ch, ItemIndex(client, kMask)) != v) {
                ++counters.lost;
                std::fprintf(stderr, "lost: mask %04x not in the requested value\n", mask);
            }
            Account(ch, client, kMask, v, m);
            break;
        }
        default: { // a read of a polled item
            const int i = static_cast<int>(rng() % static_cast<unsigned>(ReadItems(ch)));
            const int v = RK512_WaitReadValue(ch, static_cast<short>(kClients * kKinds + i), kWaitMs);
            ++counters.reads;
            if (v == -1)
                ++counters.readTimeouts;
            else if (v != ReadItemValue(i))
                ++counters.wrongReads;
            break;
        }
        }
    }
}

short BatchItem(int i)
{
    return static_cast<short>(kClients * kKinds + kSplitReadItems + i);
}

// One line for a lost batch: the items' error/state (runs of equal ones as first-last) and
// the words of the block that differ, with their values.
void ReportLostBatch(int v, const int *errors, const int *states, const uint16_t *memory)
{
    std::string items;
    for (int i = 0; i < kBatchWords;) {
        int j = i;
        while (j + 1 < kBatchWords && errors[j + 1] == errors[i] && states[j + 1] == states[i])
            ++j;
        items += " " + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "") + ":" + std::to_string(errors[i]) +
                 "/" + std::to_string(states[i]);
        i = j + 1;
    }
    std::string words;
    for (int i = 0; i < kBatchWords; ++i)
        if (memory[i] != static_cast<uint16_t>(v))
            words += " " + std::to_string(i) + "=" + std::to_string(memory[i]);
    std::fprintf(stderr, "lost: batch %d not whole in the simulator; items (error/state):%s; words differing:%s\n",
                 v, items.c_str(), words.empty() ? " none" : words.c_str());
}

// The fifth client: on the split channel, every word of the batch set to the next value at
// once, so that the write pass sends them as one job in pieces; then waited for.
int lastBatch = 0;
bool batchPending = false;

void BatchThread()
{
    Line &l = lines[kSplitChannel];
    while (running && lastBatch < 0xFFFF) {
        const int v = ++lastBatch;
        for (int i = 0; i < kBatchWords; ++i)
            RK512_SetValue(kSplitChannel, BatchItem(i), v);
        ++counters.writes;
        ++counters.batches;
        batchPending = false;
        for (int i = 0; i < kBatchWords; ++i) {
            if (!RK512_WaitWriteValue(kSplitChannel, BatchItem(i), v, kWaitMs)) {
                batchPending = true;
                break;
            }
        }
        if (batchPending) {
            ++counters.batchesPending;
            continue;
        }
        bool refused = false;
        bool whole = true;
        int errors[kBatchWords];
        int states[kBatchWords];
        uint16_t memory[kBatchWords];
        for (int i = 0; i < kBatchWords; ++i) {
            errors[i] = RK512_GetErrorValue(kSplitChannel, BatchItem(i));
            states[i] = RK512_GetState(kSplitChannel, BatchItem(i));
            memory[i] = l.sim->word(s5sim::Area::DB, kBatchDb, i);
            refused = refused || RefusedByPlc(kSplitChannel, errors[i]);
            whole = whole && memory[i] == static_cast<uint16_t>(v);
        }
        if (refused) {
            ++counters.refused;
        } else if (whole) {
            ++counters.confirmed;
        } else {
            ReportLostBatch(v, errors, states, memory);
            ++counters.lost;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: soak [SECONDS]\n");
        return 2;
    }
    for (short ch = 0; ch < kChannels; ++ch)
        SetUpChannel(ch);

    static Expectation expect[kClients][kChannels][kKinds];
    std::vector<std::thread> threads;
    threads.emplace_back(FaultThread);
    threads.emplace_back(MonitorThread);
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back(ClientThread, c, expect[c]);
    threads.emplace_back(BatchThread);
    threads.emplace_back(DropThread);
    threads.emplace_back(ServedWriterThread);

    // Resources after a warm-up (every thread and descriptor there), then at the end while
    // the channels still poll.
    const auto t0 = std::chrono::steady_clock::now();
    const int warmUp = std::min(10, std::max(1, seconds / 10));
    std::this_thread::sleep_for(std::chrono::seconds(warmUp));
    const Resources before = Measure();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
    const Resources after = Measure();
    {
        const std::lock_guard<std::mutex> w(dropWake);
        running = false;
    }
    dropStop.notify_all();
    for (auto &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Settle: no more faults; every pending value must go out, then the memory must hold
    // the last value of every item unless the PLC refused it.
    for (Line &l : lines)
        l.sim->clearFaults();
    long finalChecked = 0;
    bool lostOn[kChannels] = {};
    for (short ch = 0; ch < kChannels; ++ch)
        for (int c = 0; c < kClients; ++c)
            for (int k = 0; k < kKinds; ++k) {
                Expectation &e = expect[c][ch][k];
                const char *how = e.pending ? "written at the end" : "confirmed";
                if (e.pending) {
                    if (!RK512_WaitWriteValue(ch, ItemIndex(c, k), e.value, 10000)) {
                        e.refused = false;
                        how = "still pending at the end";
                    } else if (RefusedByPlc(ch, RK512_GetErrorValue(ch, ItemIndex(c, k))))
                        e.refused = true;
                }
                const uint16_t memory = lines[ch].sim->word(s5sim::Area::DB, kWriteDb, Word(c, k));
                if (!e.refused && memory != static_cast<uint16_t>(e.value)) {
                    std::fprintf(stderr, "lost: channel %d client %d kind %d last value %d (%s) memory %u error %d state %d\n",
                                 ch, c, k, e.value, how, memory, RK512_GetErrorValue(ch, ItemIndex(c, k)),
                                 RK512_GetState(ch, ItemIndex(c, k)));
                    ++counters.lost;
                    lostOn[ch] = true;
                }
                ++finalChecked;
            }
    // The batch: every word holds its last value once the pending write went out (unless
    // the PLC refused the last one).
    {
        const short ch = kSplitChannel;
        bool refused = false;
        for (int i = 0; i < kBatchWords; ++i) {
            RK512_WaitWriteValue(ch, BatchItem(i), lastBatch, 10000);
            refused = refused || RefusedByPlc(ch, RK512_GetErrorValue(ch, BatchItem(i)));
        }
        for (int i = 0; i < kBatchWords && !refused; ++i) {
            const uint16_t memory = lines[ch].sim->word(s5sim::Area::DB, kBatchDb, i);
            if (memory != static_cast<uint16_t>(lastBatch)) {
                std::fprintf(stderr, "lost: batch word %d last value %d memory %u\n", i, lastBatch, memory);
                ++counters.lost;
                lostOn[ch] = true;
            }
        }
        ++finalChecked;
    }
    // The PLC's jobs: one more push served, and a pull of the client's last write.
    {
        std::unique_lock<std::mutex> g(servedLock);
        const long pushes = pushesServed;
        const bool pushed = servedChanged.wait_for(g, std::chrono::seconds(10), [&] { return pushesServed > pushes; });
        const bool pulled =
            servedChanged.wait_for(g, std::chrono::seconds(10), [] { return lastPulled == pullWritten; });
        if (!pushed || !pulled) {
            std::fprintf(stderr, "plc jobs at the end: %s%s\n", pushed ? "" : "no push served; ",
                         pulled ? "" : "the last write of DB21 never pulled");
            ++counters.plcWrongData;
        }
        ++finalChecked;
    }
    long outOfOrder = 0;
    long errors = 0;
    for (short ch = 0; ch < kChannels; ++ch) {
        std::lock_guard<std::mutex> g(lines[ch].lock);
        outOfOrder += lines[ch].outOfOrder;
        errors += RK512_ErrorCount(ch);
    }
    counters.lost += outOfOrder;

    for (short ch = 0; ch < kChannels; ++ch) {
        RK512_StopPolling(ch);
        RK512_SetTraceProc(ch, nullptr, nullptr);
        RK512_SetServeProc(ch, nullptr, nullptr);
        if (lostOn[ch])
            ShowTrace(ch);
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_SetCommDevice(ch, nullptr);
    }
    for (Line &l : lines) {
        l.server.reset();
        l.sim.reset();
    }
    for (int db : {kPushDb, kPullDb})
        RK512_DefineServedBlock(kServeChannel, static_cast<short>(db), 0, 0);
    // Each of the PLC's jobs ended one way; the channel recorded every one it answered, and
    // at most those that failed on the line besides.
    const long plcJobs = counters.plcJobs, plcServed = counters.plcServed, plcRefused = counters.plcRefused,
               plcFailed = counters.plcFailed, plcOther = counters.plcUnaccounted;
    const long records = counters.servedRecords, refusals = counters.refusedRecords;
    const bool plcAccounted = plcOther == 0 && plcJobs == plcServed + plcRefused + plcFailed &&
                              records >= plcServed && refusals >= plcRefused &&
                              records + refusals <= plcServed + plcRefused + plcFailed;

    std::printf("soak: %d channels, %d client threads, %.0f s\n", kChannels, kClients, elapsed);
    std::printf("  telegrams               %ld\n", counters.telegrams.load());
    std::printf("  faults injected         %ld\n", counters.faults.load());
    std::printf("  link errors counted     %ld\n", errors);
    std::printf("  recoveries (back on line) %ld\n", counters.recoveries.load());
    std::printf("  device server drops     %ld (tcp:// channel, ser2net killed and started again)\n",
                counters.drops.load());
    std::printf("  writes                  %ld (confirmed %ld, refused by the PLC %ld, pending at a wait %ld)\n",
                counters.writes.load(), counters.confirmed.load(), counters.refused.load(),
                counters.pending.load() + counters.batchesPending.load());
    std::printf("  of which split batches  %ld (%d words in pieces of %d bytes)\n", counters.batches.load(), kBatchWords,
                kPieceBytes);
    std::printf("  last values checked     %ld\n", finalChecked);
    std::printf("  written out of order    %ld\n", outOfOrder);
    std::printf("  reads                   %ld (timed out %ld, wrong %ld)\n", counters.reads.load(),
                counters.readTimeouts.load(), counters.wrongReads.load());
    std::printf("  PLC jobs (channel %d)    %ld (served %ld, refused with its number %ld, failed on the line %ld, "
                "other %ld)\n",
                kServeChannel, plcJobs, plcServed, plcRefused, plcFailed, plcOther);
    std::printf("  recorded by the channel %ld served, %ld refused\n", records, refusals);
    std::printf("  PLC jobs with wrong data %ld\n", counters.plcWrongData.load());
    std::printf("  lost writes             %ld\n", counters.lost.load());
    std::printf("  open descriptors        %d -> %d (%+d)\n", before.fds, after.fds, after.fds - before.fds);
    std::printf("  threads                 %ld -> %ld (%+ld)\n", before.threads, after.threads,
                after.threads - before.threads);
    std::printf("  RSS                     %ld kB -> %ld kB (%+ld kB)\n", before.rssKb, after.rssKb,
                after.rssKb - before.rssKb);

    constexpr long kRssSlackKb = 8192; // allocator noise, not growth
    const bool ok = counters.lost == 0 && counters.wrongReads == 0 && after.fds == before.fds &&
                    after.threads == before.threads && after.rssKb - before.rssKb <= kRssSlackKb &&
                    counters.confirmed > 0 && plcAccounted && counters.plcWrongData == 0 && plcServed > 0;
    if (!ok)
        std::printf("soak: FAILED\n");
    return ok ? 0 : 1;
}
