#include "s5sim/simulator.h"

#include "s5sim/line_io.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace s5sim {

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;

// RK 512 error numbers of the reaction telegram.
constexpr uint8_t kErrBlockMissing = 0x0A;
constexpr uint8_t kErrOutOfRange = 0x0C;
constexpr uint8_t kErrUnknownArea = 0x10;
constexpr uint8_t kErrUnknownCommand = 0x16;
constexpr uint8_t kErrWrongLength = 0x34;
constexpr uint8_t kErrSequence = 0x36;

constexpr int kAreaSize = 256;
// Data blocks hold 2048 words, as the larger S5 CPUs allow: a request may start at any
// word an 8-bit start address reaches and run past word 255.
constexpr int kBlockWords = 2048;
// A telegram longer than this (as received) is not a request of ours: it is drained and
// refused. The longest valid one, 256 words all equal to DLE, stays far below.
constexpr size_t kMaxTelegram = 4096;
// How long a telegram of our own (SendFirst) waits for the requester to take it up: the
// requester only reads when it starts its next job.
constexpr int kSendFirstWaitMs = 30000;

std::vector<uint8_t> Doubled(const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out;
    out.reserve(in.size() + 4);
    for (uint8_t b : in) {
        out.push_back(b);
        if (b == DLE)
            out.push_back(DLE);
    }
    return out;
}

uint8_t Xor(const std::vector<uint8_t> &bytes)
{
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

// The telegram as it goes on the line: content DLE-doubled (unless already), DLE ETX and,
// with the block check, the XOR of all of it.
std::vector<uint8_t> Frame(std::vector<uint8_t> body, bool blockCheck, uint8_t bccFlip = 0)
{
    body.push_back(DLE);
    body.push_back(ETX);
    if (blockCheck)
        body.push_back(static_cast<uint8_t>(Xor(body) ^ bccFlip));
    return body;
}

// The default telegram of SendFirst: SEND DB1 DW0, one word 0x1003. The data word holds DLE
// ETX, so a requester that does not respect DLE doubling takes the telegram's middle for its
// end.
const std::vector<uint8_t> kOwnSendRequest = {0x00, 0x00, 'A', 'D', 0x01, 0x00, 0x00, 0x01,
                                              0xFF, 0x1F, 0x10, 0x03};

struct Received {
    bool complete = false; // DLE ETX (and the block check character) arrived
    bool framingOk = true; // no DLE followed by anything but DLE or ETX, not too long
    bool bccOk = true;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> data; // un-doubled
};

struct Outcome {
    uint8_t error = 0;
    std::vector<uint8_t> data; // FETCH data (also filled when an injected error keeps it)
};

} // namespace

struct Simulator::Impl {
    Options opt;

    // Guarded by mu.
    mutable std::mutex mu;
    mutable std::condition_variable jobsChanged;
    std::array<std::array<uint16_t, kBlockWords>, kAreaSize> db{};
    std::array<bool, kAreaSize> dbExists{};
    std::array<uint8_t, kAreaSize> e{}, a{}, m{}, pe{}, pa{};
    std::array<uint16_t, kAreaSize> t{}, z{};
    std::deque<Fault> faults;
    bool nextJobWithoutFault = false;
    std::vector<LoggedJob> log;
    std::vector<uint8_t> raw;
    size_t naks = 0;
    size_t collisions = 0;
    uint64_t requests = 0; // STX of the requester seen (serving thread only)
    // A transfer split into pieces by maxData, between its pieces (serving thread only).
    struct Pending {
        bool active = false;
        bool fetch = false;
        uint8_t area = 0;
        std::vector<uint8_t> header; // SEND: the first telegram's 10 header bytes
        std::vector<uint8_t> data;   // FETCH: everything to deliver; SEND: received so far
        size_t delivered = 0;        // FETCH: bytes already sent
        size_t total = 0;            // SEND: bytes the header announced
    } pending;
    std::function<void(const LoggedJob &)> callback;

    // The line and its thread.
    int fd = -1;
    int keepSlave = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Serving thread only.
    std::unique_ptr<detail::Line> line;
    bool lastWasDle = false; // for counting DLE NAK outside telegrams

    explicit Impl(Options o) : opt(o)
    {
        for (int i = 1; i < kAreaSize; ++i)
            dbExists[i] = true;
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    ~Impl()
    {
        stop();
        if (wakeFd >= 0)
            close(wakeFd);
    }

    void wake()
    {
        uint64_t one = 1;
        if (wakeFd >= 0)
            (void)!::write(wakeFd, &one, sizeof one);
    }

    void start(int lineFd)
    {
        fd = lineFd;
        stopping = false;
        line = std::make_unique<detail::Line>(fd, wakeFd, opt.paceBaud, stopping,
                                              [this](const uint8_t *p, size_t n) {
                                                  if (!opt.keepLog)
                                                      return;
                                                  std::lock_guard lk(mu);
                                                  raw.insert(raw.end(), p, p + n);
                                              });
        lastWasDle = false;
        thread = std::thread([this] { serve(); });
    }

    void stop()
    {
        if (thread.joinable()) {
            stopping = true;
            wake();
            thread.join();
        }
        line.reset();
        if (fd >= 0)
            close(fd);
        if (keepSlave >= 0)
            close(keepSlave);
        fd = keepSlave = -1;
        // A wake-up left over from before the stop must not end the next session's first wait.
        uint64_t v;
        if (wakeFd >= 0)
            (void)!::read(wakeFd, &v, sizeof v);
    }

    // ---- line helpers (serving thread) ----

    // A byte outside a telegram; counts DLE NAK sequences.
    int rx(int timeoutMs, bool returnOnWake = false)
    {
        int b = line->readByte(timeoutMs, returnOnWake);
        if (b < 0)
            return b;
        if (b == NAK && lastWasDle) {
            std::lock_guard lk(mu);
            ++naks;
        }
        lastWasDle = (b == DLE);
        return b;
    }

    void send(const std::vector<uint8_t> &bytes) { (void)line->write(bytes); }

    // ---- serving ----

    void serve()
    {
        // Character times are waited for with timed sleeps: they must end when due, not up
        // to the default timer slack (50 us) later, or a paced line runs slow.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        try {
            for (;;) {
                if (!line->inputPending() && takeSendFirst()) {
                    continue;
                }
                int b = rx(-1, true);
                if (b == STX)
                    job();
                // Anything else while idle is ignored: DLE NAK after a failed attempt, the
                // tail of a broken telegram, noise.
            }
        } catch (const detail::StopRequested &) {
        }
    }

    // Runs a queued SendFirst when it is the next fault. Returns whether it did.
    bool takeSendFirst()
    {
        Fault f;
        {
            std::lock_guard lk(mu);
            if (faults.empty() || faults.front().kind != FaultKind::SendFirst)
                return false;
            f = faults.front();
        }
        send({STX});
        // The fault leaves the queue only once the STX is on the line, so that a test that
        // waits for pendingFaults() to drop knows the requester will find it waiting.
        {
            std::lock_guard lk(mu);
            if (!faults.empty() && faults.front().kind == FaultKind::SendFirst)
                faults.pop_front();
            nextJobWithoutFault = true;
        }
        int b = rx(kSendFirstWaitMs);
        if (b == STX) {
            // The requester started a job at the same moment. It is the station of low
            // priority: it gives way and answers our STX with DLE, so we keep to ours (a
            // simulator that gave way as well would wait for a telegram that never comes,
            // while the requester waits for ours).
            b = rx(static_cast<int>(opt.charTimeoutMs));
        }
        if (b != DLE) {
            // Refused (NAK), or something else: the requester's next job is served.
            if (b >= 0 && b != NAK)
                line->unread(static_cast<uint8_t>(b));
            return true;
        }
        sendOwnTelegram(f.bytes);
        return true;
    }

    // After the requester's DLE to our STX: our telegram (`bytes` as they are, or a SEND
    // request of our own), then its acknowledgement. True when it was acknowledged.
    bool sendOwnTelegram(const std::vector<uint8_t> &bytes)
    {
        std::vector<uint8_t> body = bytes.empty() ? Doubled(kOwnSendRequest) : bytes;
        send(Frame(std::move(body), opt.blockCheck));
        const int b = rx(static_cast<int>(opt.charTimeoutMs));
        if (b >= 0 && b != DLE && b != NAK)
            line->unread(static_cast<uint8_t>(b));
        return b == DLE;
    }

    // The requester's STX met our own: as the station of high priority we keep ours and
    // wait for the requester to give way with DLE.
    void collide(const std::vector<uint8_t> &bytes)
    {
        send({STX});
        const int b = rx(static_cast<int>(opt.charTimeoutMs));
        if (b != DLE) {
            if (b >= 0 && b != NAK)
                line->unread(static_cast<uint8_t>(b));
            return;
        }
        if (sendOwnTelegram(bytes)) {
            std::lock_guard lk(mu);
            ++collisions;
        }
    }

    // Data bytes a request header announces: words for data blocks, timers and counters,
    // bytes otherwise.
    static size_t AnnouncedBytes(const std::vector<uint8_t> &d)
    {
        const size_t length = (static_cast<size_t>(d[6]) << 8) | d[7];
        const bool words = d[3] == 'D' || d[3] == 'T' || d[3] == 'Z';
        return words ? 2 * length : length;
    }

    static Outcome Refused(uint8_t error)
    {
        Outcome o;
        o.error = error;
        return o;
    }

    // A request as a communications processor with a data limit serves it: the first piece
    // of a long transfer here, the rest through continue().
    Outcome serveRequest(const std::vector<uint8_t> &d, bool apply)
    {
        const size_t n = opt.maxData;
        pending = Pending{};
        if (n == 0 || d.size() < 10)
            return execute(d, apply);
        const bool fetch = d[2] == 'E';
        if (fetch) {
            Outcome o = execute(d, apply);
            if (o.error == 0 && o.data.size() > n) {
                pending.active = pending.fetch = true;
                pending.area = d[3];
                pending.data = o.data;
                pending.delivered = n;
                o.data.resize(n);
            }
            return o;
        }
        const size_t carried = d.size() - 10;
        const size_t total = AnnouncedBytes(d);
        if (carried > n)
            return Refused(kErrWrongLength);
        if (total <= n)
            return execute(d, apply);
        if (carried != n)
            return Refused(kErrWrongLength);
        std::vector<uint8_t> whole = d;
        whole.resize(10 + total, 0);
        Outcome o = execute(whole, false); // block, area and range are checked now
        if (o.error != 0)
            return o;
        pending.active = true;
        pending.area = d[3];
        pending.header.assign(d.begin(), d.begin() + 10);
        pending.data.assign(d.begin() + 10, d.end());
        pending.total = total;
        return o;
    }

    Outcome serveContinuation(const std::vector<uint8_t> &d, bool apply)
    {
        const size_t n = opt.maxData;
        const bool fetch = d[2] == 'E';
        if (!pending.active || pending.fetch != fetch || pending.area != d[3] || (d[2] != 'E' && d[2] != 'A')) {
            pending = Pending{};
            return Refused(kErrSequence);
        }
        Outcome o;
        if (fetch) {
            const size_t k = std::min(n, pending.data.size() - pending.delivered);
            o.data.assign(pending.data.begin() + static_cast<long>(pending.delivered),
                          pending.data.begin() + static_cast<long>(pending.delivered + k));
            pending.delivered += k;
            if (pending.delivered >= pending.data.size())
                pending = Pending{};
            return o;
        }
        const size_t carried = d.size() - 4;
        const size_t left = pending.total - pending.data.size();
        if (carried == 0 || carried > left || (carried != n && carried != left)) {
            pending = Pending{};
            return Refused(kErrWrongLength);
        }
        pending.data.insert(pending.data.end(), d.begin() + 4, d.end());
        if (pending.data.size() == pending.total) {
            std::vector<uint8_t> whole = pending.header;
            whole.insert(whole.end(), pending.data.begin(), pending.data.end());
            pending = Pending{};
            return execute(whole, apply);
        }
        return o;
    }

    static bool IsContinuation(const std::vector<uint8_t> &d)
    {
        return d.size() >= 4 && d[0] == 0xFF && d[1] == 0x00;
    }

    bool takeFault(Fault &f)
    {
        std::lock_guard lk(mu);
        if (nextJobWithoutFault) {
            nextJobWithoutFault = false;
            return false;
        }
        // A SendFirst that the requester overtook stays queued for the next idle moment.
        if (faults.empty() || faults.front().kind == FaultKind::SendFirst)
            return false;
        f = std::move(faults.front());
        faults.pop_front();
        return true;
    }

    Received receiveTelegram()
    {
        Received r;
        uint8_t bcc = 0;
        bool pendingDle = false;
        const int timeout = static_cast<int>(opt.charTimeoutMs);
        for (;;) {
            int b = line->readByte(timeout);
            if (b < 0)
                return r; // character delay time exceeded
            uint8_t c = static_cast<uint8_t>(b);
            bcc ^= c;
            if (r.raw.size() < kMaxTelegram)
                r.raw.push_back(c);
            else
                r.framingOk = false;
            if (pendingDle) {
                pendingDle = false;
                if (c == ETX)
                    break;
                if (c != DLE)
                    r.framingOk = false; // a lone DLE inside the telegram
                if (r.data.size() < kMaxTelegram)
                    r.data.push_back(DLE);
                if (c != DLE && r.data.size() < kMaxTelegram)
                    r.data.push_back(c);
            } else if (c == DLE) {
                pendingDle = true;
            } else if (r.data.size() < kMaxTelegram) {
                r.data.push_back(c);
            }
        }
        if (opt.blockCheck) {
            int b = line->readByte(timeout);
            if (b < 0)
                return r;
            if (r.raw.size() < kMaxTelegram)
                r.raw.push_back(static_cast<uint8_t>(b));
            r.bccOk = (static_cast<uint8_t>(b) == bcc);
        }
        lastWasDle = false;
        r.complete = true;
        return r;
    }

    void record(LoggedJob job)
    {
        std::function<void(const LoggedJob &)> cb;
        {
            std::lock_guard lk(mu);
            if (opt.keepLog)
                log.push_back(job);
            cb = callback;
        }
        jobsChanged.notify_all();
        if (cb)
            cb(job);
    }

    // Carries out the request in `d` (un-doubled header and payload) on the memory.
    Outcome execute(const std::vector<uint8_t> &d, bool apply)
    {
        Outcome o;
        if (d.size() < 10 || d[0] != 0x00 || d[1] != 0x00 || (d[2] != 'E' && d[2] != 'A')) {
            o.error = kErrUnknownCommand;
            return o;
        }
        const bool fetch = d[2] == 'E';
        const char area = static_cast<char>(d[3]);
        const int block = d[4];
        const int start = d[5];
        const int length = (d[6] << 8) | d[7];
        const size_t payloadSize = d.size() - 10;

        std::lock_guard lk(mu);
        uint16_t *words = nullptr;
        uint8_t *bytes = nullptr;
        switch (area) {
        case 'D':
            if (!dbExists[block]) {
                o.error = kErrBlockMissing;
                return o;
            }
            words = db[block].data();
            break;
        case 'T': words = t.data(); break;
        case 'Z': words = z.data(); break;
        case 'E': bytes = e.data(); break;
        case 'A': bytes = a.data(); break;
        case 'M': bytes = m.data(); break;
        case 'P': bytes = fetch ? pe.data() : pa.data(); break;
        default: o.error = kErrUnknownArea; return o;
        }
        if (length == 0 || start + length > (area == 'D' ? kBlockWords : kAreaSize)) {
            o.error = kErrOutOfRange;
            return o;
        }
        const size_t size = static_cast<size_t>(length) * (words ? 2 : 1);
        if (payloadSize != (fetch ? 0 : size)) {
            o.error = kErrWrongLength;
            return o;
        }
        if (fetch) {
            for (int i = start; i < start + length; ++i) {
                if (words) {
                    o.data.push_back(static_cast<uint8_t>(words[i] >> 8));
                    o.data.push_back(static_cast<uint8_t>(words[i] & 0xFF));
                } else {
                    o.data.push_back(bytes[i]);
                }
            }
        } else if (apply) {
            const uint8_t *p = d.data() + 10;
            for (int i = start; i < start + length; ++i) {
                if (words) {
                    words[i] = static_cast<uint16_t>((p[0] << 8) | p[1]);
                    p += 2;
                } else {
                    bytes[i] = *p++;
                }
            }
        }
        return o;
    }

    void job()
    {
        Fault f{};
        const bool faulty = takeFault(f);
        auto is = [&](FaultKind k) { return faulty && f.kind == k; };

        // Connection set-up.
        ++requests;
        if (is(FaultKind::Collide) || (opt.collideEvery > 0 && requests % opt.collideEvery == 0)) {
            collide(is(FaultKind::Collide) ? f.bytes : std::vector<uint8_t>{});
            return; // the requester starts its job again
        }
        if (is(FaultKind::NakStx)) {
            send({NAK});
            return;
        }
        if (is(FaultKind::SilentStx))
            return;
        if (is(FaultKind::Garbage)) {
            send(f.bytes);
            return;
        }
        send({DLE});

        // Request telegram.
        Received r = receiveTelegram();
        if (!r.complete) {
            send({NAK}); // character delay time exceeded
            return;
        }
        LoggedJob job;
        job.raw = r.raw;
        const bool cont = IsContinuation(r.data);
        const size_t headerSize = cont ? 4 : 10;
        job.continuation = cont;
        job.header.assign(r.data.begin(), r.data.begin() + std::min(headerSize, r.data.size()));
        if (r.data.size() > headerSize)
            job.payload.assign(r.data.begin() + static_cast<long>(headerSize), r.data.end());
        auto at = [&](size_t i) { return i < r.data.size() ? r.data[i] : uint8_t{0}; };
        job.command = static_cast<char>(at(2));
        job.area = static_cast<char>(at(3));
        if (!cont) {
            job.db = at(4);
            job.start = at(5);
            job.length = at(7);
        }
        if (!r.framingOk || !r.bccOk) {
            record(std::move(job));
            send({NAK});
            return;
        }
        if (is(FaultKind::NakRequest) || is(FaultKind::SilentRequest)) {
            record(std::move(job));
            if (is(FaultKind::NakRequest))
                send({NAK});
            return;
        }

        const bool injectedError = is(FaultKind::PlcError) || is(FaultKind::PlcErrorWithData);
        Outcome o = cont ? serveContinuation(r.data, !injectedError) : serveRequest(r.data, !injectedError);
        if (injectedError)
            pending = Pending{}; // a refused piece ends the transfer
        const bool fetch = job.command == 'E';
        if (injectedError) {
            o.error = f.errorNumber;
            if (is(FaultKind::PlcError) || !fetch)
                o.data.clear();
        } else if (o.error != 0) {
            o.data.clear();
        }
        if (is(FaultKind::ExtraData) && fetch)
            o.data.insert(o.data.end(), std::min<size_t>(f.count, kMaxTelegram), uint8_t{0});
        if (is(FaultKind::ShortData) && fetch)
            o.data.resize(o.data.size() - std::min<size_t>(f.count, o.data.size()));
        job.errorNumber = o.error;
        job.accepted = true;
        record(std::move(job));
        send({DLE});

        // Reaction.
        if (is(FaultKind::SilentReaction))
            return;
        if (is(FaultKind::Delay))
            line->pause(f.delayMs);
        if (line->inputPending())
            return; // the requester gave up (DLE NAK) or started over while we waited
        if (is(FaultKind::NakReaction)) {
            send({NAK});
            return;
        }
        send({STX});
        int b = rx(static_cast<int>(opt.charTimeoutMs));
        if (b != DLE) {
            if (b >= 0 && b != NAK)
                line->unread(static_cast<uint8_t>(b));
            return;
        }
        if (is(FaultKind::RawReaction)) {
            send(f.bytes);
        } else {
            std::vector<uint8_t> body = {static_cast<uint8_t>(cont ? 0xFF : 0x00), 0x00, 0x00, o.error};
            body.insert(body.end(), o.data.begin(), o.data.end());
            const uint8_t flip = (is(FaultKind::WrongBcc)) ? 0xFF : 0x00;
            send(Frame(Doubled(body), opt.blockCheck, flip));
        }
        b = rx(static_cast<int>(opt.charTimeoutMs));
        if (b == DLE)
            markReactionAcknowledged();
        else if (b >= 0 && b != NAK)
            line->unread(static_cast<uint8_t>(b));
    }

    void markReactionAcknowledged()
    {
        std::lock_guard lk(mu);
        if (opt.keepLog && !log.empty())
            log.back().reactionAcknowledged = true;
    }

    // ---- memory access (any thread) ----

    static bool Valid(int i) { return i >= 0 && i < kAreaSize; }

    uint8_t *bytePtr(Area area, int address)
    {
        if (!Valid(address))
            return nullptr;
        switch (area) {
        case Area::E: return &e[address];
        case Area::A: return &a[address];
        case Area::M: return &m[address];
        case Area::PE: return &pe[address];
        case Area::PA: return &pa[address];
        default: return nullptr;
        }
    }

    uint16_t *wordPtr(Area area, int block, int index)
    {
        if (area == Area::DB)
            return Valid(block) && index >= 0 && index < kBlockWords ? &db[block][index] : nullptr;
        if (!Valid(index))
            return nullptr;
        switch (area) {
        case Area::T: return &t[index];
        case Area::Z: return &z[index];
        default: return nullptr;
        }
    }
};

Simulator::Simulator(Options o) : d(std::make_unique<Impl>(o)) {}

Simulator::~Simulator() = default;

std::string Simulator::openPty()
{
    d->stop();
    if (d->wakeFd < 0)
        return {};
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return {};
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return {};
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return {};
    }
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    d->keepSlave = slave;
    d->start(master);
    return name;
}

bool Simulator::openDevice(const std::string &path, uint32_t baud, char parity)
{
    d->stop();
    if (d->wakeFd < 0)
        return false;
    static const std::pair<uint32_t, speed_t> kRates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
    speed_t speed = 0;
    for (const auto &[rate, constant] : kRates)
        if (rate == baud)
            speed = constant;
    if (speed == 0)
        return false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    switch (parity) {
    case 'E': case 'e': tio.c_cflag |= PARENB; break;
    case 'O': case 'o': tio.c_cflag |= PARENB | PARODD; break;
    case 'N': case 'n': break;
    default: close(fd); return false;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    d->start(fd);
    return true;
}

void Simulator::stop()
{
    d->stop();
}

uint16_t Simulator::word(Area area, int db, int index) const
{
    std::lock_guard lk(d->mu);
    if (const uint16_t *w = d->wordPtr(area, db, index))
        return *w;
    const uint8_t *hi = d->bytePtr(area, index);
    const uint8_t *lo = d->bytePtr(area, index + 1);
    if (hi && lo)
        return static_cast<uint16_t>((*hi << 8) | *lo);
    return 0;
}

void Simulator::setWord(Area area, int db, int index, uint16_t value)
{
    std::lock_guard lk(d->mu);
    if (uint16_t *w = d->wordPtr(area, db, index)) {
        *w = value;
        return;
    }
    uint8_t *hi = d->bytePtr(area, index);
    uint8_t *lo = d->bytePtr(area, index + 1);
    if (hi && lo) {
        *hi = static_cast<uint8_t>(value >> 8);
        *lo = static_cast<uint8_t>(value & 0xFF);
    }
}

uint8_t Simulator::byte(Area area, int address) const
{
    std::lock_guard lk(d->mu);
    const uint8_t *b = d->bytePtr(area, address);
    return b ? *b : 0;
}

void Simulator::setByte(Area area, int address, uint8_t value)
{
    std::lock_guard lk(d->mu);
    if (uint8_t *b = d->bytePtr(area, address))
        *b = value;
}

void Simulator::setBlockExists(int db, bool exists)
{
    std::lock_guard lk(d->mu);
    if (Impl::Valid(db))
        d->dbExists[db] = exists;
}

bool Simulator::blockExists(int db) const
{
    std::lock_guard lk(d->mu);
    return Impl::Valid(db) && d->dbExists[db];
}

void Simulator::injectFault(Fault f)
{
    {
        std::lock_guard lk(d->mu);
        d->faults.push_back(std::move(f));
    }
    d->wake(); // an idle simulator may have a telegram of its own to send now
}

void Simulator::clearFaults()
{
    std::lock_guard lk(d->mu);
    d->faults.clear();
    d->nextJobWithoutFault = false;
}

size_t Simulator::pendingFaults() const
{
    std::lock_guard lk(d->mu);
    return d->faults.size();
}

std::vector<LoggedJob> Simulator::jobs() const
{
    std::lock_guard lk(d->mu);
    return d->log;
}

void Simulator::clearJobs()
{
    std::lock_guard lk(d->mu);
    d->log.clear();
}

std::vector<uint8_t> Simulator::rawReceived() const
{
    std::lock_guard lk(d->mu);
    return d->raw;
}

void Simulator::clearRaw()
{
    std::lock_guard lk(d->mu);
    d->raw.clear();
}

size_t Simulator::nakCount() const
{
    std::lock_guard lk(d->mu);
    return d->naks;
}

size_t Simulator::collisions() const
{
    std::lock_guard lk(d->mu);
    return d->collisions;
}

bool Simulator::waitForJobs(size_t n, uint32_t timeoutMs) const
{
    std::unique_lock lk(d->mu);
    return d->jobsChanged.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return d->log.size() >= n; });
}

void Simulator::onJob(std::function<void(const LoggedJob &)> callback)
{
    std::lock_guard lk(d->mu);
    d->callback = std::move(callback);
}

} // namespace s5sim
