// A channel to an Ethernet CP: FETCH/WRITE over TCP (both jobs on one connection, or one
// each) and ISO-on-TCP, against the simulator's CP face and against a passive CP scripted
// here byte by byte. The same C API as on a serial line: direct calls, items and polling,
// codes and texts. Built on the static library, so that extended data blocks (DX), which
// the C API's area types do not name, are reached through the channel's job too.
#include "s5sim/simulator.h"
#include "sondrik.h"

#include "channel/channel_table.h"
#include "fetchwrite/jobs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using s5sim::Area;
using s5sim::CpFault;
using s5sim::CpFaultKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr short ch = 3;

long MsSince(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::string Text(int code)
{
    char buf[256];
    RK512_ErrorText(code, buf, sizeof buf);
    return buf;
}

std::string PortText()
{
    char buf[512];
    RK512_GetPortErrorText(ch, buf, sizeof buf);
    return buf;
}

enum class Way { OnePort, TwoPorts, Iso };

std::string WayName(const testing::TestParamInfo<Way> &i)
{
    return i.param == Way::OnePort ? "OnePort" : i.param == Way::TwoPorts ? "TwoPorts" : "Iso";
}

// The channel on the simulator's CP, opened the way the parameter says.
class CpChannel : public testing::TestWithParam<Way> {
protected:
    void SetUp() override { Start(GetParam()); }

    void Start(Way way, int timeOut = 300, short attempts = 2, int timeReset = 50)
    {
        sim = std::make_unique<s5sim::Simulator>();
        s5sim::CpOptions o;
        o.iso = way == Way::Iso;
        o.writeOwnPort = way == Way::TwoPorts;
        o.ownTsap = {0x01, 0x02};
        ASSERT_TRUE(sim->startCp(o));
        device = way == Way::Iso ? "s5iso://127.0.0.1:" + std::to_string(sim->cpPort()) + "?local=0100&remote=0102"
                 : way == Way::TwoPorts
                     ? "s5tcp://127.0.0.1:" + std::to_string(sim->cpPort()) + "," + std::to_string(sim->cpWritePort())
                     : "s5tcp://127.0.0.1:" + std::to_string(sim->cpPort());
        ASSERT_TRUE(RK512_SetCommDevice(ch, device.c_str()));
        ASSERT_TRUE(RK512_SetParam(ch, timeOut, 0, timeReset, attempts, true, false));
        ASSERT_TRUE(RK512_OpenComm(ch)) << PortText();
    }

    void TearDown() override
    {
        RK512_StopPolling(ch);
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_SetCommDevice(ch, nullptr);
        RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
        sim.reset();
    }

    // Items are added while the port is closed, as the item table wants.
    void AddItems(const std::function<void()> &add)
    {
        ASSERT_TRUE(RK512_CloseComm(ch));
        add();
        ASSERT_TRUE(RK512_OpenComm(ch)) << PortText();
    }

    std::unique_ptr<s5sim::Simulator> sim;
    std::string device;
};

} // namespace

// Every area of the C API, read and written through the direct calls, lands in the
// simulator's memory at the right place; the CP sees the ORG ids and length units of each.
TEST_P(CpChannel, EveryAreaRoundTrips)
{
    sim->setWord(Area::DB, 10, 3, 0x1234);
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 10, 3, &v), 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_TRUE(RK512_IsOnLine(ch));

    struct Case {
        short type, db, address;
        int value;
        uint8_t org;
        uint16_t length;
    };
    const Case cases[] = {
        {0, 20, 700, 0xBEEF, 0x01, 1}, {1, 0, 5, 0x5A, 0x03, 1},   {2, 0, 6, 0xA5, 0x04, 1},
        {3, 0, 200, 0x10, 0x02, 1},    {4, 0, 7, 0x2345, 0x07, 1}, {5, 0, 8, 0x0999, 0x06, 1},
        {6, 0, 10, 0x0102, 0x03, 2},   {7, 0, 12, 0x0304, 0x04, 2}, {8, 0, 14, 0x1010, 0x02, 2},
        {10, 0, 16, 0x0506, 0x05, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        sim->clearCpJobs();
        ASSERT_EQ(RK512_DirectWriteData(ch, c.type, c.db, c.address, c.value), 0);
        const auto jobs = sim->cpJobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].op, 0x03);
        EXPECT_EQ(jobs[0].org, c.org);
        EXPECT_EQ(jobs[0].start, c.address);
        EXPECT_EQ(jobs[0].length, c.length);
        if (GetParam() == Way::TwoPorts) {
            EXPECT_EQ(jobs[0].port, sim->cpWritePort());
        }
    }
    EXPECT_EQ(sim->word(Area::DB, 20, 700), 0xBEEF);
    EXPECT_EQ(sim->byte(Area::E, 5), 0x5A);
    EXPECT_EQ(sim->byte(Area::A, 6), 0xA5);
    EXPECT_EQ(sim->byte(Area::M, 200), 0x10);
    EXPECT_EQ(sim->word(Area::T, 0, 7), 0x2345);
    EXPECT_EQ(sim->word(Area::Z, 0, 8), 0x0999);
    EXPECT_EQ(sim->byte(Area::E, 10) * 256 + sim->byte(Area::E, 11), 0x0102);
    EXPECT_EQ(sim->byte(Area::A, 12) * 256 + sim->byte(Area::A, 13), 0x0304);
    EXPECT_EQ(sim->byte(Area::M, 14) * 256 + sim->byte(Area::M, 15), 0x1010);
    EXPECT_EQ(sim->byte(Area::PA, 16) * 256 + sim->byte(Area::PA, 17), 0x0506); // periphery written: outputs

    // Reads of each area give what the memory holds (periphery read: inputs).
    sim->setByte(Area::PE, 20, 0x77);
    sim->setByte(Area::PE, 21, 0x88);
    const struct {
        short type, db, address;
        int want;
    } reads[] = {{0, 20, 700, 0xBEEF}, {1, 0, 5, 0x5A}, {2, 0, 6, 0xA5}, {3, 0, 200, 0x10},
                 {4, 0, 7, 0x2345},    {5, 0, 8, 0x0999}, {6, 0, 10, 0x0102}, {9, 0, 20, 0x7788}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.type);
        sim->clearCpJobs();
        ASSERT_EQ(RK512_DirectReadData(ch, r.type, r.db, r.address, &v), 0);
        EXPECT_EQ(v, r.want);
        const auto jobs = sim->cpJobs();
        ASSERT_EQ(jobs.size(), 1u); // no periphery pre-read, no confirmation run
        EXPECT_EQ(jobs[0].op, 0x05);
        if (GetParam() == Way::TwoPorts) {
            EXPECT_EQ(jobs[0].port, sim->cpPort());
        }
    }
}

// The polling engine takes the CP's larger jobs: 600 data words of one block in one FETCH
// each cycle (RK 512 would need five telegrams), written back in one WRITE.
TEST_P(CpChannel, PollingTakesFewerLargerJobs)
{
    std::vector<uint16_t> words(600);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(i * 7 + 1);
    sim->setWords(30, 100, words);
    AddItems([] {
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(RK512_AddItem(ch, 0, 0, 30, static_cast<short>(100 + i), 2), i);
    });
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_TRUE(RK512_WaitPageRead(ch, 5000));
    for (int i = 0; i < 600; i += 37)
        EXPECT_EQ(RK512_GetValue(ch, static_cast<short>(i)), words[static_cast<size_t>(i)]);
    const auto jobs = sim->cpJobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs[0].op, 0x05);
    EXPECT_EQ(jobs[0].start, 100);
    EXPECT_EQ(jobs[0].length, 600);

    // Two neighbouring words (a KG value) written together go out in one WRITE.
    const int kg[2] = {0x4080, 0x0001};
    ASSERT_EQ(RK512_SetValues(ch, 10, 2, kg, sizeof kg), 2);
    ASSERT_TRUE(RK512_WaitWriteValue(ch, 11, 0x0001, 5000));
    bool together = false;
    for (const auto &j : sim->cpJobs())
        together = together || (j.op == 0x03 && j.start == 110 && j.length == 2);
    EXPECT_TRUE(together);
    EXPECT_EQ(sim->word(Area::DB, 30, 110), 0x4080);
    EXPECT_EQ(sim->word(Area::DB, 30, 111), 0x0001);
}

// Every error number of a CP's acknowledgement reaches the caller as the PLC family's code,
// with its text; a missing block and a too short one come from the CP's own checks.
TEST_P(CpChannel, ErrorNumbersReachTheCaller)
{
    struct Case {
        uint8_t n;
        const char *text;
    };
    int v = 0;
    ASSERT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &v), 0); // on line
    const Case cases[] = {{0x01, "area cannot be read or written"},
                          {0x02, "block does not exist"},
                          {0x03, "too short"},
                          {0xFF, "unknown cause"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        sim->injectCpFault(CpFault{CpFaultKind::ErrorNumber, c.n, 0, 0, {}});
        const int code = RK512_DirectReadData(ch, 0, 1, 0, &v);
        EXPECT_EQ(code, 12500 + c.n);
        EXPECT_EQ(RK512_LastErrorCode(ch), 2500 + c.n);
        EXPECT_NE(Text(code).find(c.text), std::string::npos) << Text(code);
        sim->injectCpFault(CpFault{CpFaultKind::ErrorNumber, c.n, 0, 0, {}});
        EXPECT_EQ(RK512_DirectWriteData(ch, 0, 1, 0, 5), 23500 + c.n);
        EXPECT_NE(Text(23500 + c.n).find(c.text), std::string::npos);
    }
    EXPECT_EQ(sim->word(Area::DB, 1, 0), 0); // a refused WRITE writes nothing
    EXPECT_TRUE(RK512_IsOnLine(ch)); // a refusal is an answer: the channel stays on line

    sim->setBlockExists(40, false);
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 40, 0, &v), 12502);
    int many[10] = {};
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 41, 2040, 10, many, sizeof many), 32503);
    // A polled item refused by the CP carries the code, as an RK 512 refusal does.
    AddItems([] { ASSERT_EQ(RK512_AddItem(ch, 0, 0, 40, 0, 2), 0); });
    RK512_DirectRead(ch, 0, 0);
    EXPECT_EQ(RK512_GetErrorValue(ch, 0), 2502);
}

// Faults a CP shows: a late answer within the time-out is taken; one after it, an answer cut
// off with the connection, garbage, a connection closed at once: each attempt that fails
// makes the connection anew, and the next attempt succeeds.
TEST_P(CpChannel, FaultsOfTheConnectionAreRetried)
{
    sim->setWord(Area::DB, 5, 0, 0x0042);
    struct Case {
        CpFault fault;
        int firstCode; // the channel's code after the failed attempt, 0: none fails
    };
    const Case cases[] = {
        {CpFault{CpFaultKind::Late, 0, 100, 0, {}}, 0},
        {CpFault{CpFaultKind::Late, 0, 700, 0, {}}, 2041},
        {CpFault{CpFaultKind::Silent, 0, 0, 0, {}}, 2041},
        {CpFault{CpFaultKind::DropMidAnswer, 0, 0, 8, {}}, 2023},
        {CpFault{CpFaultKind::DropMidAnswer, 0, 0, 17, {}}, 2023},
        {CpFault{CpFaultKind::Garbage, 0, 0, 0, std::vector<uint8_t>(16, 0x55)}, 2024},
    };
    int v = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault.kind));
        const int errorsBefore = RK512_ErrorCount(ch);
        sim->injectCpFault(c.fault);
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 5, 0, &v), 0);
        EXPECT_EQ(v, 0x42);
        EXPECT_EQ(RK512_ErrorCount(ch) - errorsBefore, c.firstCode ? 1 : 0);
    }
    // A connection the CP closes at once after taking it (the one made anew after garbage):
    // the job still ends well, on a connection made once more, whether the close is seen
    // before the request goes or only as the missing answer.
    sim->injectCpFault(CpFault{CpFaultKind::Garbage, 0, 0, 0, std::vector<uint8_t>(16, 0x55)});
    sim->injectCpFault(CpFault{CpFaultKind::RefuseConnection, 0, 0, 0, {}});
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 50, 3, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 5, 0, &v), 0);
    EXPECT_EQ(v, 0x42);
    // Every attempt failing: the reason, OFF LINE, and the next job works again.
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->injectCpFault(CpFault{CpFaultKind::Silent, 0, 0, 0, {}});
    sim->injectCpFault(CpFault{CpFaultKind::Silent, 0, 0, 0, {}});
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 5, 0, &v), 12041);
    EXPECT_FALSE(RK512_IsOnLine(ch));
    EXPECT_NE(Text(12041).find("no answer"), std::string::npos);
    EXPECT_EQ(RK512_DirectWriteData(ch, 0, 5, 1, 7), 0);
    EXPECT_TRUE(RK512_IsOnLine(ch));
    EXPECT_EQ(sim->word(Area::DB, 5, 1), 7);
}

// A close or a stop of polling during an answer that is due ends the wait at once.
TEST_P(CpChannel, CloseAndStopEndAPendingAnswerAtOnce)
{
    RK512_CloseComm(ch);
    ASSERT_TRUE(RK512_SetParam(ch, 20000, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->injectCpFault(CpFault{CpFaultKind::Silent, 0, 0, 0, {}});
    std::atomic<int> result{-2};
    std::thread reader([&] {
        int v = 0;
        result = RK512_DirectReadData(ch, 0, 1, 0, &v);
    });
    while (sim->cpJobs().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto t0 = Clock::now();
    EXPECT_TRUE(RK512_CloseComm(ch));
    reader.join();
    EXPECT_LT(MsSince(t0), 2000);
    EXPECT_EQ(result.load(), 10001); // the port was closed meanwhile

    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 1, 0, 2), 0);
    ASSERT_TRUE(RK512_OpenComm(ch));
    sim->clearCpJobs();
    sim->injectCpFault(CpFault{CpFaultKind::Silent, 0, 0, 0, {}});
    ASSERT_TRUE(RK512_StartPolling(ch));
    while (sim->cpJobs().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t0 = Clock::now();
    EXPECT_TRUE(RK512_StopPolling(ch));
    EXPECT_LT(MsSince(t0), 2000);
    // After the stop the next job goes on a connection made anew: the late answer to the
    // broken-off one is never taken for it.
    sim->setWord(Area::DB, 1, 0, 0x0077);
    int v = 0;
    EXPECT_EQ(RK512_DirectReadData(ch, 0, 1, 0, &v), 0);
    EXPECT_EQ(v, 0x77);
}

// The CP going away and coming back: jobs fail meanwhile, and polling resumes by itself
// once the CP listens again (the connections are made anew after TimeReset).
TEST_P(CpChannel, ReconnectsAfterALostConnection)
{
    AddItems([] { ASSERT_EQ(RK512_AddItem(ch, 0, 0, 9, 0, 2), 0); });
    sim->setWord(Area::DB, 9, 0, 1);
    ASSERT_TRUE(RK512_StartPolling(ch));
    ASSERT_EQ(RK512_WaitReadValue(ch, 0, 5000), 1);
    const uint16_t port = sim->cpPort(), writePort = sim->cpWritePort();
    sim->stopCp();
    const auto t0 = Clock::now();
    while (RK512_IsOnLine(ch) && MsSince(t0) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(RK512_IsOnLine(ch));
    s5sim::CpOptions o;
    o.port = port;
    o.iso = GetParam() == Way::Iso;
    o.writeOwnPort = GetParam() == Way::TwoPorts;
    o.writePort = writePort;
    ASSERT_TRUE(sim->startCp(o));
    sim->setWord(Area::DB, 9, 0, 2);
    const auto t1 = Clock::now();
    while (RK512_GetValue(ch, 0) != 2 && MsSince(t1) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RK512_GetValue(ch, 0), 2);
    EXPECT_TRUE(RK512_IsOnLine(ch));
    EXPECT_TRUE(RK512_IsOpen(ch));
}

INSTANTIATE_TEST_SUITE_P(Ways, CpChannel, testing::Values(Way::OnePort, Way::TwoPorts, Way::Iso), WayName);

using CpRandom = CpChannel;

// 10,000 random FETCH and WRITE jobs against the simulator's memory, over every area of the
// C API and over DB and DX blocks through the channel's job: 0 mismatches.
TEST_P(CpRandom, TenThousandRoundTrips)
{
    std::mt19937 rng(35);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    sondrik::TV5EV512 &c = *sondrik::FindChannel(ch);
    int mismatches = 0;
    for (int k = 0; k < 10000; ++k) {
        const int kind = pick(0, 12); // 0..10 the API's areas, 11 DB and 12 DX words by ORG
        if (kind <= 10) {
            const short type = static_cast<short>(kind);
            const bool bytes = type >= 1 && type <= 3;
            const bool byteWords = type >= 6;
            const short db = type == 0 ? static_cast<short>(pick(1, 255)) : 0;
            const int limit = type == 0 ? 2048 : 256; // words of a block, or bytes / words of an area
            const int unit = byteWords ? 2 : 1;            // bytes per value of a byte-addressed word
            const int count = pick(1, 32);
            const short start = static_cast<short>(pick(0, limit - unit * count));
            if (type == 9) { // periphery: read the inputs
                std::vector<int> got(static_cast<size_t>(count));
                const int r = RK512_DirectMultiReadData(ch, type, db, start, static_cast<short>(count), got.data(),
                                                        static_cast<int>(got.size() * 4));
                ASSERT_EQ(r, 0) << k;
                for (int i = 0; i < count; ++i)
                    mismatches += got[static_cast<size_t>(i)] !=
                                  sim->byte(Area::PE, start + 2 * i) * 256 + sim->byte(Area::PE, start + 2 * i + 1);
                continue;
            }
            std::vector<int> values(static_cast<size_t>(count));
            for (int &v : values)
                v = bytes ? pick(0, 255) : pick(0, 0xFFFF);
            ASSERT_EQ(RK512_DirectWriteWords(ch, type, db, start, static_cast<short>(count), values.data(),
                                             static_cast<int>(values.size() * 4)),
                      0)
                << k;
            if (type == 10) { // periphery outputs: written, checked in the memory
                for (int i = 0; i < count; ++i)
                    mismatches += sim->byte(Area::PA, start + 2 * i) * 256 + sim->byte(Area::PA, start + 2 * i + 1) !=
                                  values[static_cast<size_t>(i)];
                continue;
            }
            std::vector<int> back(static_cast<size_t>(count));
            ASSERT_EQ(RK512_DirectMultiReadData(ch, type, db, start, static_cast<short>(count), back.data(),
                                                static_cast<int>(back.size() * 4)),
                      0)
                << k;
            for (int i = 0; i < count; ++i)
                mismatches += back[static_cast<size_t>(i)] != values[static_cast<size_t>(i)];
        } else {
            const bool dx = kind == 12;
            const uint8_t block = static_cast<uint8_t>(pick(1, 255));
            const uint16_t length = static_cast<uint16_t>(pick(1, 64));
            const uint16_t start = static_cast<uint16_t>(pick(0, 2048 - length));
            sondrik::Bytes data;
            for (int i = 0; i < 2 * length; ++i)
                data.push_back(static_cast<uint8_t>(pick(0, 255)));
            const uint8_t org = dx ? sondrik::fetchwrite::kOrgDX : sondrik::fetchwrite::kOrgDB;
            sondrik::Bytes none, back;
            ASSERT_EQ(sondrik::fetchwrite::CpJob(c, {sondrik::fetchwrite::kOpWrite, org, block, start, length}, data, none), 0);
            ASSERT_EQ(sondrik::fetchwrite::CpJob(c, {sondrik::fetchwrite::kOpFetch, org, block, start, length}, {}, back), 0);
            mismatches += back != data;
            for (uint16_t i = 0; i < length; ++i) {
                const uint16_t mem = dx ? sim->dxWord(block, start + i) : sim->word(Area::DB, block, start + i);
                mismatches += mem != ((data[2u * i] << 8) | data[2u * i + 1]);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, CpRandom, testing::Values(Way::OnePort, Way::Iso), WayName);

// ---- A passive CP scripted here, byte by byte, with a real CP's habits ----

namespace {

// Listens on a free loopback port; each accepted connection is handed to `serve` on a
// thread of its own.
class ScriptedCp {
public:
    explicit ScriptedCp(std::function<void(int fd, int connection)> serve) : serve_(std::move(serve))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (int n = 0;; ++n) {
                pollfd p{fd_, POLLIN, 0};
                while (!stop_ && ::poll(&p, 1, 20) == 0) {
                }
                if (stop_)
                    return;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                threads_.emplace_back([this, c, n] {
                    serve_(c, n);
                    ::close(c);
                });
            }
        });
    }
    ~ScriptedCp()
    {
        stop_ = true;
        acceptor_.join();
        for (auto &t : threads_)
            t.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::atomic<bool> stop_{false};

private:
    std::function<void(int, int)> serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> threads_;
};

// Reads exactly n bytes within 3 s; false when the peer closed or it took longer.
bool ReadN(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 3000) <= 0)
            return false;
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void SendBytes(int fd, const std::vector<uint8_t> &b)
{
    (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

} // namespace

// A CP scripted here (its own bytes, nothing from the library or the simulator): both jobs
// on one connection; the first FETCH is answered late (after the time-out), the answer in
// two TCP segments with a pause between, and the CP closes its connection after every
// second answer, as some CPs do on an idle timer.
TEST(ScriptedCpTest, LateSplitAnswersAndClosedConnections)
{
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    uint16_t memory[16] = {0x1111, 0x2222, 0x3333, 0x4444};
    ScriptedCp cp([&](int fd, int) {
        ++connections;
        for (int served = 0;; ++served) {
            uint8_t h[16];
            if (!ReadN(fd, h, 16))
                return;
            const int n = ++requests;
            const bool fetch = h[5] == 0x05;
            const int start = (h[10] << 8) | h[11], words = (h[12] << 8) | h[13];
            std::vector<uint8_t> data(fetch ? 0 : 2u * words);
            if (!data.empty() && !ReadN(fd, data.data(), data.size()))
                return;
            if (h[0] != 'S' || h[1] != '5' || h[8] != 0x01 || h[9] != 7 || start + words > 16)
                return;
            if (n == 1) // late: the requester gave up already
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            std::vector<uint8_t> ack = {'S', '5', 0x10, 0x01, 0x03, static_cast<uint8_t>(fetch ? 0x06 : 0x04), 0x0F,
                                        0x03, 0x00, 0xFF, 0x07, 0, 0, 0, 0, 0};
            for (int i = 0; i < words; ++i) {
                if (fetch) {
                    ack.push_back(static_cast<uint8_t>(memory[start + i] >> 8));
                    ack.push_back(static_cast<uint8_t>(memory[start + i]));
                } else {
                    memory[start + i] = static_cast<uint16_t>((data[2u * i] << 8) | data[2u * i + 1]);
                }
            }
            SendBytes(fd, std::vector<uint8_t>(ack.begin(), ack.begin() + 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            SendBytes(fd, std::vector<uint8_t>(ack.begin() + 10, ack.end()));
            if (served % 2 == 1)
                return; // closes after every second answer
        }
    });
    const std::string dev = "s5tcp://127.0.0.1:" + std::to_string(cp.port());
    ASSERT_TRUE(RK512_SetCommDevice(ch, dev.c_str()));
    ASSERT_TRUE(RK512_SetParam(ch, 250, 0, 50, 3, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    int values[4] = {};
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 7, 0, 4, values, sizeof values), 0);
    EXPECT_EQ(values[0], 0x1111);
    EXPECT_EQ(values[3], 0x4444);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(RK512_DirectWriteData(ch, 0, 7, 5, 100 + k), 0) << k;
        int v = 0;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 7, 5, &v), 0) << k;
        EXPECT_EQ(v, 100 + k);
    }
    EXPECT_GE(connections.load(), 6); // made anew after the late answer and every close
    RK512_CloseComm(ch);
    RK512_SetCommDevice(ch, nullptr);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
}

// The same CP with a FETCH port and a WRITE port: each job goes on its own connection and
// a WRITE on the FETCH connection (or the other way round) never happens.
TEST(ScriptedCpTest, FetchAndWriteOnTheirOwnConnections)
{
    std::atomic<int> wrongOp{0}, fetches{0}, writes{0};
    auto serve = [&](uint8_t expectedOp) {
        return [&, expectedOp](int fd, int) {
            for (;;) {
                uint8_t h[16];
                if (!ReadN(fd, h, 16))
                    return;
                const int words = (h[12] << 8) | h[13];
                if (h[5] != expectedOp) {
                    ++wrongOp;
                    return; // a CP's FETCH port knows nothing of WRITE
                }
                std::vector<uint8_t> data(h[5] == 0x03 ? 2u * words : 0);
                if (!data.empty() && !ReadN(fd, data.data(), data.size()))
                    return;
                (h[5] == 0x05 ? fetches : writes)++;
                std::vector<uint8_t> ack = {'S', '5', 0x10, 0x01, 0x03, static_cast<uint8_t>(h[5] + 1), 0x0F, 0x03, 0x00,
                                            0xFF, 0x07, 0, 0, 0, 0, 0};
                if (h[5] == 0x05)
                    ack.resize(16 + 2u * words, 0x5A);
                SendBytes(fd, ack);
            }
        };
    };
    ScriptedCp fetchCp(serve(0x05)), writeCp(serve(0x03));
    const std::string dev =
        "s5tcp://127.0.0.1:" + std::to_string(fetchCp.port()) + "," + std::to_string(writeCp.port());
    ASSERT_TRUE(RK512_SetCommDevice(ch, dev.c_str()));
    ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    for (int k = 0; k < 5; ++k) {
        int v = 0;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 7, 10, &v), 0);
        EXPECT_EQ(v, 0x5A5A);
        EXPECT_EQ(RK512_DirectWriteData(ch, 0, 7, 10, k), 0);
    }
    EXPECT_EQ(fetches.load(), 5);
    EXPECT_EQ(writes.load(), 5);
    EXPECT_EQ(wrongOp.load(), 0);
    RK512_CloseComm(ch);
    RK512_SetCommDevice(ch, nullptr);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
}

// The link's counters on a CP channel, against a CP scripted here: a job answered at once,
// one refused with the CP's error number, one never answered (both attempts time out and the
// connections are made anew), then a good one again on the new connection.
TEST(ScriptedCpTest, LinkCountersCountJobsErrorsTimeoutsAndResets)
{
    std::atomic<int> requests{0};
    ScriptedCp cp([&](int fd, int) {
        for (;;) {
            uint8_t h[16];
            if (!ReadN(fd, h, 16))
                return;
            const int n = ++requests;
            const int words = (h[12] << 8) | h[13];
            if (n == 3 || n == 4)
                continue; // the third job: silence for both attempts
            std::vector<uint8_t> ack = {'S', '5', 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03,
                                        static_cast<uint8_t>(n == 2 ? 3 : 0), 0xFF, 0x07, 0, 0, 0, 0, 0};
            if (n != 2)
                ack.resize(16 + 2u * words, 0x12);
            SendBytes(fd, ack);
        }
    });
    const std::string dev = "s5tcp://127.0.0.1:" + std::to_string(cp.port());
    ASSERT_TRUE(RK512_SetCommDevice(ch, dev.c_str()));
    ASSERT_TRUE(RK512_SetParam(ch, 200, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch));
    RK512LinkCounters before{}, after{};
    RK512JobDurations tookBefore{}, took{};
    ASSERT_TRUE(RK512_GetLinkCounters(ch, &before, sizeof before));
    ASSERT_TRUE(RK512_GetJobDurations(ch, &tookBefore, sizeof tookBefore));
    struct Step {
        int code; // 0, or the error the job ends with
        uint32_t jobs, failed, attempts, timeouts, resets;
    };
    const Step steps[] = {
        {0, 1, 0, 1, 0, 0},    // answered
        {12503, 1, 1, 1, 0, 0}, // the CP's error number 3: refused, not repeated
        {-1, 1, 1, 2, 2, 1},   // two silent attempts, then the connections anew
        {0, 1, 0, 1, 0, 0},    // answered on the new connection
    };
    for (size_t k = 0; k < std::size(steps); ++k) {
        int v = 0;
        const int code = RK512_DirectReadData(ch, 0, 7, 1, &v);
        if (steps[k].code >= 0)
            EXPECT_EQ(code, steps[k].code) << k;
        else
            EXPECT_NE(code, 0) << k;
        ASSERT_TRUE(RK512_GetLinkCounters(ch, &after, sizeof after));
        EXPECT_EQ(after.Jobs - before.Jobs, steps[k].jobs) << k;
        EXPECT_EQ(after.JobsFailed - before.JobsFailed, steps[k].failed) << k;
        EXPECT_EQ(after.Attempts - before.Attempts, steps[k].attempts) << k;
        EXPECT_EQ(after.Timeouts - before.Timeouts, steps[k].timeouts) << k;
        EXPECT_EQ(after.LinkResets - before.LinkResets, steps[k].resets) << k;
        EXPECT_EQ(after.Naks, before.Naks) << k;
        // The job in its duration's bucket: beyond 250 ms only the one of two time-outs.
        ASSERT_TRUE(RK512_GetJobDurations(ch, &took, sizeof took));
        uint32_t quick = 0, slow = 0;
        for (int b = 0; b < 12; ++b)
            (b <= 5 ? quick : slow) += took.Count[b] - tookBefore.Count[b];
        EXPECT_EQ(quick + slow, 1u) << k;
        EXPECT_EQ(slow, steps[k].timeouts > 0 ? 1u : 0u) << k;
        before = after;
        tookBefore = took;
    }
    RK512_CloseComm(ch);
    RK512_SetCommDevice(ch, nullptr);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
}

// Opening: a CP that does not listen, an ISO connection refused for its TSAP, a malformed
// device name: each a failed open (1001) with the reason in the port's error text. A CP
// channel serves no PLC jobs of its own.
TEST(CpOpen, FailuresSayWhy)
{
    s5sim::Simulator sim;
    s5sim::CpOptions o;
    o.iso = true;
    o.ownTsap = {0x01, 0x02};
    ASSERT_TRUE(sim.startCp(o));
    struct Case {
        std::string device;
        const char *text;
    };
    // A port nobody listens on: the simulator's, once stopped.
    s5sim::Simulator gone;
    ASSERT_TRUE(gone.startCp({}));
    const uint16_t deadPort = gone.cpPort();
    gone.stopCp();
    const Case cases[] = {
        {"s5tcp://127.0.0.1:" + std::to_string(deadPort), "refused"},
        {"s5iso://127.0.0.1:" + std::to_string(sim.cpPort()) + "?local=0100&remote=0103", "refused the ISO connection"},
        {"s5iso://127.0.0.1:" + std::to_string(sim.cpPort()), "TSAP"},
        {"s5tcp://127.0.0.1", "no port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_TRUE(RK512_SetCommDevice(ch, c.device.c_str()));
        EXPECT_FALSE(RK512_OpenComm(ch));
        EXPECT_EQ(RK512_ErrorCode(ch), 1001);
        EXPECT_NE(PortText().find(c.text), std::string::npos) << PortText();
        EXPECT_FALSE(RK512_IsOpen(ch));
    }
    const std::string good = "s5iso://127.0.0.1:" + std::to_string(sim.cpPort()) + "?local=0100&remote=0102";
    ASSERT_TRUE(RK512_SetCommDevice(ch, good.c_str()));
    EXPECT_FALSE(RK512_DefineServedBlock(ch, 5, 16, 0));
    ASSERT_TRUE(RK512_OpenComm(ch));
    EXPECT_EQ(PortText(), "");
    EXPECT_FALSE(RK512_SetCommDevice(ch, nullptr)); // refused while open, as for any device
    EXPECT_TRUE(RK512_CloseComm(ch));
    // The channel file keeps the name whole ('?', '&' and '=' included).
    char file[] = "/tmp/fwchanXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(RK512_Save(ch, file));
    RK512_SetCommDevice(ch, nullptr);
    ASSERT_TRUE(RK512_Load(ch, file));
    EXPECT_TRUE(RK512_OpenComm(ch)) << PortText();
    EXPECT_TRUE(RK512_CloseComm(ch));
    ::unlink(file);
    RK512_SetCommDevice(ch, nullptr);
}

// ISO-on-TCP against a CP scripted here: it checks the connection request's TSAPs, confirms
// a TPDU size of 128 bytes, takes our requests only in data TPDUs of at most that size, and
// answers a FETCH in several data TPDUs, the last with EOT.
TEST(ScriptedCpTest, IsoOnTcpWithSmallTpdus)
{
    std::atomic<int> oversized{0}, badConnect{0};
    std::vector<uint16_t> memory(256);
    std::mutex memoryLock;
    ScriptedCp cp([&](int fd, int) {
        auto readTpdu = [&](std::vector<uint8_t> &t) {
            uint8_t h[4];
            if (!ReadN(fd, h, 4) || h[0] != 3 || h[1] != 0)
                return false;
            t.assign(((h[2] << 8) | h[3]) - 4u, 0);
            return ReadN(fd, t.data(), t.size());
        };
        std::vector<uint8_t> t;
        // CR: LI E0 dst(2) src(2) class, then C0/C1/C2 parameters in any order.
        if (!readTpdu(t) || t.size() < 7 || t[1] != 0xE0)
            return;
        std::vector<uint8_t> calling, called;
        for (size_t at = 7; at + 2 <= t.size(); at += 2u + t[at + 1]) {
            const std::vector<uint8_t> v(t.begin() + static_cast<long>(at) + 2,
                                         t.begin() + static_cast<long>(at) + 2 + t[at + 1]);
            if (t[at] == 0xC1)
                calling = v;
            if (t[at] == 0xC2)
                called = v;
        }
        if (calling != std::vector<uint8_t>{0x10, 0x00} || called != std::vector<uint8_t>{0x03, 0x01}) {
            ++badConnect;
            return;
        }
        // CC: our reference back as the destination, its own as the source, TPDU size 128.
        SendBytes(fd, {3, 0, 0, 14, 9, 0xD0, t[4], t[5], 0x12, 0x34, 0x00, 0xC0, 1, 0x07});
        std::vector<uint8_t> in;
        for (;;) {
            // A whole request: data TPDUs up to the one with EOT.
            in.clear();
            for (bool last = false; !last;) {
                if (!readTpdu(t) || t.size() < 3 || t[1] != 0xF0)
                    return;
                if (t.size() + 4 > 128 + 4)
                    ++oversized;
                last = (t[2] & 0x80) != 0;
                in.insert(in.end(), t.begin() + 3, t.end());
            }
            if (in.size() < 16 || in[0] != 'S' || in[1] != '5' || in[8] != 0x01)
                return;
            const bool fetch = in[5] == 0x05;
            const int start = (in[10] << 8) | in[11], words = (in[12] << 8) | in[13];
            std::vector<uint8_t> ack = {'S', '5', 0x10, 1, 3, static_cast<uint8_t>(fetch ? 6 : 4), 0x0F, 3, 0, 0xFF, 7,
                                        0, 0, 0, 0, 0};
            {
                std::lock_guard<std::mutex> g(memoryLock);
                for (int i = 0; i < words && start + i < 256; ++i) {
                    if (fetch) {
                        ack.push_back(static_cast<uint8_t>(memory[start + i] >> 8));
                        ack.push_back(static_cast<uint8_t>(memory[start + i]));
                    } else {
                        memory[start + i] = static_cast<uint16_t>((in[16 + 2 * i] << 8) | in[17 + 2 * i]);
                    }
                }
            }
            // The answer in pieces of 100 bytes, each its own data TPDU.
            for (size_t at = 0; at < ack.size(); at += 100) {
                const size_t n = std::min<size_t>(100, ack.size() - at);
                const bool last = at + n == ack.size();
                std::vector<uint8_t> dt = {3, 0, static_cast<uint8_t>((n + 7) >> 8), static_cast<uint8_t>(n + 7), 2,
                                           0xF0, static_cast<uint8_t>(last ? 0x80 : 0)};
                dt.insert(dt.end(), ack.begin() + static_cast<long>(at), ack.begin() + static_cast<long>(at + n));
                SendBytes(fd, dt);
            }
        }
    });
    const std::string dev = "s5iso://127.0.0.1:" + std::to_string(cp.port()) + "?local=1000&remote=0301";
    ASSERT_TRUE(RK512_SetCommDevice(ch, dev.c_str()));
    ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, true, false));
    ASSERT_TRUE(RK512_OpenComm(ch)) << PortText();
    int values[100];
    for (int i = 0; i < 100; ++i)
        values[i] = 0x0101 * i;
    EXPECT_EQ(RK512_DirectWriteWords(ch, 0, 1, 20, 100, values, sizeof values), 0);
    int back[100] = {};
    EXPECT_EQ(RK512_DirectMultiReadData(ch, 0, 1, 20, 100, back, sizeof back), 0);
    EXPECT_EQ(std::vector<int>(back, back + 100), std::vector<int>(values, values + 100));
    EXPECT_EQ(oversized.load(), 0);
    EXPECT_EQ(badConnect.load(), 0);
    RK512_CloseComm(ch);
    RK512_SetCommDevice(ch, nullptr);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
}
