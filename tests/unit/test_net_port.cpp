// TCommPort on the network against small scripted servers in the test: the RFC 2217
// negotiation and what the port makes of refused or altered settings, Telnet commands amid
// the data, servers that never answer or go away, refused connections and bad names.
#include "port/comm_port.h"
#include "port/leavable_call.h"
#include "port/telnet_codec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace sondrik;
using K = TelnetEvent::Kind;
using Clock = std::chrono::steady_clock;

namespace {

Bytes B(std::initializer_list<uint8_t> l = {})
{
    return l.size() ? Bytes(l.begin(), l.end()) : Bytes(); // an empty list may have no storage
}

// A listening socket on a free loopback port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int Accept(int timeoutMs) const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    std::string Url(const char *scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
};

// A device server played by the test: accepts one client, decodes what it sends and answers
// every command through `answer`; data bytes are kept. `greeting` goes out right after the
// accept.
class FakeServer {
public:
    using Answer = std::function<Bytes(const TelnetEvent &)>;

    explicit FakeServer(Answer answer, Bytes greeting = {}) : answer_(std::move(answer))
    {
        thread_ = std::thread([this, greeting] { Run(greeting); });
    }
    ~FakeServer()
    {
        stop_ = true;
        thread_.join();
    }
    std::string Url() const { return listener_.Url("rfc2217"); }
    uint16_t Port() const { return listener_.port; }

    void Send(const Bytes &b)
    {
        std::lock_guard<std::mutex> g(mu_);
        outbox_ += b;
    }
    void Hangup() { hangup_ = true; }
    Bytes Data() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return data_;
    }
    Bytes Wire() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return wire_;
    }
    std::vector<TelnetEvent> Events() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }

private:
    void Run(const Bytes &greeting)
    {
        int c = -1;
        while (!stop_ && c < 0)
            c = listener_.Accept(50);
        if (c < 0)
            return;
        (void)::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        TelnetDecoder dec;
        while (!stop_ && !hangup_) {
            {
                std::lock_guard<std::mutex> g(mu_);
                if (!outbox_.empty()) {
                    (void)::send(c, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
                    outbox_.clear();
                }
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            uint8_t buf[512];
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::vector<TelnetEvent> ev;
            Bytes reply;
            {
                std::lock_guard<std::mutex> g(mu_);
                wire_.append(buf, static_cast<size_t>(n));
                dec.Feed(buf, static_cast<size_t>(n), data_, ev);
                events_.insert(events_.end(), ev.begin(), ev.end());
            }
            for (const TelnetEvent &e : ev)
                reply += answer_(e);
            if (!reply.empty())
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }

    Listener listener_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangup_{false};
    mutable std::mutex mu_;
    Bytes outbox_, data_, wire_;
    std::vector<TelnetEvent> events_;
    std::thread thread_;
};

// A well-behaved server: agrees to COM port control and confirms each setting as asked,
// unless `alter` changes the value it confirms.
FakeServer::Answer Agreeing(std::function<Bytes(uint8_t, Bytes)> alter = nullptr)
{
    return [alter](const TelnetEvent &e) -> Bytes {
        if (e.kind == K::Will && e.code == telnet::COM_PORT_OPTION)
            return TelnetOption(telnet::DO, e.code);
        if (e.kind == K::Will && e.code == telnet::BINARY)
            return TelnetOption(telnet::DO, e.code);
        if (e.kind == K::Do && e.code == telnet::BINARY)
            return TelnetOption(telnet::WILL, e.code);
        if (e.kind == K::Sub && e.code == telnet::COM_PORT_OPTION && !e.payload.empty()) {
            Bytes value = e.payload.substr(1);
            if (alter)
                value = alter(e.payload[0], value);
            return ComPortCommand(static_cast<uint8_t>(e.payload[0] + rfc2217::kServerReply), value);
        }
        return {};
    };
}

template <typename F>
bool Eventually(F &&done, int timeoutMs = 5000)
{
    const auto t0 = Clock::now();
    while (!done()) {
        if (Clock::now() - t0 > std::chrono::milliseconds(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Configure(TCommPort &port, const std::string &device, uint32_t baud = 9600, uint8_t parity = 2, int32_t flow = 0)
{
    ASSERT_TRUE(port.SetComm(1, baud, parity, 8, 0, flow));
    ASSERT_TRUE(port.SetBuffers(kEvRxChar, 500, 2048, 1024));
    ASSERT_TRUE(port.SetDevice(device));
}

// Takes `n` bytes (or what comes within the bound).
Bytes TakeBytes(TCommPort &port, size_t n)
{
    Bytes acc;
    const auto t0 = Clock::now();
    while (acc.size() < n && Clock::now() - t0 < std::chrono::seconds(5)) {
        bool waitFirst = true;
        port.TakeArrived(acc, 0, 200, waitFirst);
    }
    return acc;
}

} // namespace

TEST(NetPort, Rfc2217SendsTheSettingsInOrderAndOpens)
{
    FakeServer server(Agreeing());
    TCommPort port;
    Configure(port, server.Url(), 19200, 1);
    ASSERT_TRUE(port.Open()) << port.OpenFailureText();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.OpenFailureText(), "");
    std::vector<Bytes> subs;
    for (const TelnetEvent &e : server.Events())
        if (e.kind == K::Sub)
            subs.push_back(e.payload);
    const std::vector<Bytes> expected = {
        B({rfc2217::SET_BAUDRATE, 0x00, 0x00, 0x4B, 0x00}), // 19200
        B({rfc2217::SET_DATASIZE, 8}),
        B({rfc2217::SET_PARITY, rfc2217::PARITY_ODD}),
        B({rfc2217::SET_STOPSIZE, rfc2217::STOPSIZE_1}),
        B({rfc2217::SET_CONTROL, rfc2217::CONTROL_FLOW_NONE}),
        B({rfc2217::PURGE_DATA, rfc2217::PURGE_RECEIVE}),
    };
    EXPECT_EQ(subs, expected);
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
}

// The channel's flow control goes as SET-CONTROL: a server line set otherwise is changed.
TEST(NetPort, Rfc2217CarriesTheFlowControl)
{
    const std::pair<int32_t, uint8_t> modes[] = {{0, rfc2217::CONTROL_FLOW_NONE},
                                                 {1, rfc2217::CONTROL_FLOW_HARDWARE},
                                                 {2, rfc2217::CONTROL_FLOW_XONXOFF}};
    for (const auto &[flow, value] : modes) {
        SCOPED_TRACE(flow);
        FakeServer server(Agreeing());
        TCommPort port;
        Configure(port, server.Url(), 9600, 2, flow);
        ASSERT_TRUE(port.Open()) << port.OpenFailureText();
        Bytes control;
        for (const TelnetEvent &e : server.Events())
            if (e.kind == K::Sub && !e.payload.empty() && e.payload[0] == rfc2217::SET_CONTROL)
                control = e.payload;
        EXPECT_EQ(control, B({rfc2217::SET_CONTROL, value}));
        EXPECT_TRUE(port.Close());
    }
}

TEST(NetPort, Rfc2217SettingsTheServerDoesNotConfirmFailTheOpen)
{
    struct Case {
        const char *name;
        FakeServer::Answer answer;
        const char *why;
    };
    const Case cases[] = {
        {"other baud rate",
         Agreeing([](uint8_t cmd, Bytes v) { return cmd == rfc2217::SET_BAUDRATE ? B({0, 0, 0x12, 0xC0}) : v; }),
         "the server set 4800 baud where 9600 baud was asked for"},
        {"other parity",
         Agreeing([](uint8_t cmd, Bytes v) { return cmd == rfc2217::SET_PARITY ? B({rfc2217::PARITY_NONE}) : v; }),
         "the server set none parity where even parity was asked for"},
        {"other flow control",
         Agreeing([](uint8_t cmd, Bytes v) { return cmd == rfc2217::SET_CONTROL ? B({rfc2217::CONTROL_FLOW_HARDWARE}) : v; }),
         "the server set RTS/CTS flow control where no flow control was asked for"},
        {"malformed value", Agreeing([](uint8_t cmd, Bytes v) { return cmd == rfc2217::SET_STOPSIZE ? B({}) : v; }),
         "the server set a malformed value where 1 stop bit was asked for"},
        {"no COM port control",
         [](const TelnetEvent &e) {
             return e.kind == K::Will && e.code == telnet::COM_PORT_OPTION ? TelnetOption(telnet::DONT, e.code)
                                                                            : Agreeing()(e);
         },
         "the server refuses COM port control (RFC 2217); tcp:// is the raw connection"},
        {"no confirmation", Agreeing([](uint8_t cmd, Bytes v) { return cmd == rfc2217::SET_DATASIZE ? v : v; }),
         nullptr}, // replaced below: answers the options but not the settings
        {"no BINARY from the server",
         [](const TelnetEvent &e) {
             return e.kind == K::Do && e.code == telnet::BINARY ? TelnetOption(telnet::WONT, e.code) : Agreeing()(e);
         },
         "the server refuses Telnet BINARY from its side (the data would not pass unchanged)"},
        {"no BINARY from us",
         [](const TelnetEvent &e) {
             return e.kind == K::Will && e.code == telnet::BINARY ? TelnetOption(telnet::DONT, e.code) : Agreeing()(e);
         },
         "the server refuses Telnet BINARY from ours (the data would not pass unchanged)"},
        {"purge never confirmed",
         [](const TelnetEvent &e) {
             const bool purge = e.kind == K::Sub && !e.payload.empty() && e.payload[0] == rfc2217::PURGE_DATA;
             return purge ? Bytes{} : Agreeing()(e);
         },
         "no confirmation of the line settings within 3 s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer::Answer answer = c.answer;
        std::string why = c.why ? c.why : "no confirmation of the line settings within 3 s";
        if (!c.why) {
            answer = [](const TelnetEvent &e) {
                return e.kind == K::Will && e.code == telnet::COM_PORT_OPTION ? TelnetOption(telnet::DO, e.code) : Bytes{};
            };
        }
        FakeServer server(answer);
        TCommPort port;
        Configure(port, server.Url());
        const auto t0 = Clock::now();
        EXPECT_FALSE(port.Open());
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.LastErrorText(), "SetCommState()");
        EXPECT_NE(port.LastError(), 0u);
        EXPECT_EQ(port.OpenFailureText(), server.Url() + ": " + why);
    }
}

// A server that confirms the purge only after a while (a busy device server) is waited for:
// the open succeeds, and no data of the line from before the purge is handed on.
TEST(NetPort, Rfc2217WaitsForALatePurgeConfirmation)
{
    FakeServer server([](const TelnetEvent &e) {
        if (e.kind == K::Sub && !e.payload.empty() && e.payload[0] == rfc2217::PURGE_DATA)
            std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the server's own pace
        return Agreeing()(e);
    });
    TCommPort port;
    Configure(port, server.Url());
    const auto t0 = Clock::now();
    ASSERT_TRUE(port.Open()) << port.OpenFailureText();
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400)); // it did wait for the confirmation
    EXPECT_TRUE(port.Close());
}

TEST(NetPort, Rfc2217DataIsByteExactAmidTelnetCommands)
{
    FakeServer server(Agreeing());
    TCommPort port;
    Configure(port, server.Url());
    ASSERT_TRUE(port.Open()) << port.OpenFailureText();

    // Server to port: a reaction with 0xFF and DLE in its data, Telnet commands in between.
    server.Send(B({0x10, 0x02, 0xFF, 0xF1, 0x00, 0x00}) + TelnetOption(telnet::WILL, 3) +
                B({0x00, 0x00, 0xFF, 0xFF, 0x10}) + ComPortCommand(106, B({0x60})) +
                B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x03}));
    EXPECT_EQ(TakeBytes(port, 13), B({0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x10, 0x10, 0xFF, 0xFF, 0x10, 0x03}));
    // An option the port does not want is refused.
    EXPECT_TRUE(Eventually([&] {
        for (const TelnetEvent &e : server.Events())
            if (e.kind == K::Dont && e.code == 3)
                return true;
        return false;
    }));

    // Port to server: the telegram goes out with each 0xFF doubled, in one piece.
    const Bytes telegram = B({0x00, 0x00, 0x41, 0x44, 0x01, 0x00, 0xFF, 0xFF, 0x10, 0x10, 0x10, 0x03});
    ASSERT_TRUE(port.Write(telegram));
    EXPECT_TRUE(Eventually([&] { return server.Data() == telegram; }));
    const Bytes wire = server.Wire();
    Bytes doubled;
    AppendTelnetData(doubled, telegram.data(), telegram.size());
    ASSERT_GE(wire.size(), doubled.size());
    EXPECT_EQ(wire.substr(wire.size() - doubled.size()), doubled);
    EXPECT_TRUE(port.Close());
}

TEST(NetPort, AServerThatGoesAwayLeavesWaitsRunningOutAndWritesFailing)
{
    for (const char *scheme : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        FakeServer server(Agreeing());
        TCommPort port;
        Configure(port, std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()));
        ASSERT_TRUE(port.Open()) << port.OpenFailureText();
        server.Send(B({0x10}));
        EXPECT_EQ(TakeBytes(port, 1), B({0x10}));
        EXPECT_FALSE(port.LineLost());
        server.Hangup();
        // The wait runs to its time-out, as on a serial line that hung up; it does not spin.
        const auto t0 = Clock::now();
        const clock_t cpu0 = clock();
        Bytes acc;
        bool waitFirst = true;
        size_t got = 0;
        for (int i = 0; i < 3; ++i)
            got += port.TakeArrived(acc, 0, 300, waitFirst);
        EXPECT_EQ(got, 0u);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(600));
        EXPECT_LT(static_cast<double>(clock() - cpu0) / CLOCKS_PER_SEC, 0.3);
        EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
        EXPECT_TRUE(port.LineLost());
        // What is written now is lost, as on a line with nobody at the other end: the wait
        // for the answer runs out and the job gets that step's time-out code.
        EXPECT_TRUE(port.Write(B({0x02})));
        EXPECT_EQ(port.LastError(), 0u);
        EXPECT_TRUE(port.IsOpen()); // the link reset closes it, as for a serial device
        EXPECT_TRUE(port.Close());
    }
}

TEST(NetPort, CloseAndInterruptEndAWaitAtOnce)
{
    FakeServer server(Agreeing());
    TCommPort port;
    Configure(port, server.Url());
    ASSERT_TRUE(port.Open());
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        Bytes acc;
        bool waitFirst = true;
        port.TakeArrived(acc, 0, 20000, waitFirst);
        done = true;
    });
    port.Interrupt();
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(port.LastErrorText(), "Close Comm WaitEvents()");
    EXPECT_FALSE(port.PauseMicros(2000000)); // still interrupted
    port.ClearInterrupt();
    EXPECT_TRUE(port.PauseMicros(1000));

    done = false;
    std::thread waiter2([&] {
        uint32_t events = 0;
        ComStat stat;
        port.WaitEvents(events, 20000, stat);
        done = true;
    });
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    waiter2.join();
}

TEST(NetPort, SilentServerRefusedConnectionAndBadNamesFailWithAReason)
{
    Listener silent; // accepts connections (the kernel does) but never reads or answers
    Listener gone;
    const uint16_t refusedPort = gone.port;
    gone.Close();
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(refusedPort);
    struct Case {
        std::string device;
        const char *step;
        std::string why; // the whole OpenFailureText, or its start when it ends in '*'
    };
    const Case cases[] = {
        {refused, "INVALID_HANDLE_VALUE", "connect " + refused + ": Connection refused"},
        {silent.Url("rfc2217"), "SetCommState()",
         silent.Url("rfc2217") + ": no agreement on COM port control (RFC 2217) within 3 s"},
        {"tcp://127.0.0.1:0", "INVALID_HANDLE_VALUE", "tcp://127.0.0.1:0: port 0 outside 1 ... 65535"},
        {"tcp://127.0.0.1:70000", "INVALID_HANDLE_VALUE", "tcp://127.0.0.1:70000: port 70000 outside 1 ... 65535"},
        {"tcp://127.0.0.1", "INVALID_HANDLE_VALUE", "tcp://127.0.0.1: no port (expected HOST:PORT)"},
        {"ftp://127.0.0.1:21", "INVALID_HANDLE_VALUE", "ftp://127.0.0.1:21: unknown scheme*"},
        // Refused before any resolver is asked: no test sends a query off the machine.
        {"tcp://999.0.0.1:4001", "INVALID_HANDLE_VALUE", "tcp://999.0.0.1:4001: malformed IPv4 address \"999.0.0.1\""},
        {"tcp://10..0.1:4001", "INVALID_HANDLE_VALUE", "tcp://10..0.1:4001: malformed IPv4 address \"10..0.1\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        TCommPort port;
        Configure(port, c.device);
        const auto t0 = Clock::now();
        EXPECT_FALSE(port.Open());
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.LastErrorText(), c.step);
        const std::string text = port.OpenFailureText();
        if (c.why.back() == '*')
            EXPECT_EQ(text.substr(0, c.why.size() - 1), c.why.substr(0, c.why.size() - 1)) << text;
        else
            EXPECT_EQ(text, c.why);
        // I/O on the port that did not open fails quietly.
        Bytes out;
        EXPECT_FALSE(port.Read(out, 0));
        EXPECT_FALSE(port.Write(B({1})));
        EXPECT_FALSE(port.Close());
    }

    // Raw: the silent server's connection opens; nothing arrives and the wait runs out.
    TCommPort port;
    Configure(port, silent.Url("tcp"));
    ASSERT_TRUE(port.Open()) << port.OpenFailureText();
    Bytes acc;
    bool waitFirst = true;
    EXPECT_EQ(port.TakeArrived(acc, 0, 200, waitFirst), 0u);
    EXPECT_EQ(port.LastErrorText(), "Wait Timeout in WaitEvents()");
    EXPECT_TRUE(port.Write(B({0x02})));
    EXPECT_TRUE(port.Close());
}

// A connect that the server never completes (its backlog is full), a negotiation it never
// answers, and an interrupt that came before the open: an interrupt or a close from another
// thread ends the open within moments; after ClearInterrupt the port opens again.
TEST(NetPort, AnInterruptEndsAnOpenThatWaitsOnTheNetwork)
{
    Listener silent; // takes the connection, never negotiates
    Listener full;   // its backlog is full: a connect to it stays pending
    ASSERT_EQ(::listen(full.fd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(full.port);
        (void)::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(c);
    }
    for (const std::string &device : {silent.Url("rfc2217"), full.Url("tcp")}) {
        SCOPED_TRACE(device);
        TCommPort port;
        Configure(port, device);
        std::atomic<bool> done{false};
        bool opened = true;
        const auto t0 = Clock::now();
        std::thread opener([&] {
            opened = port.Open();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the open is waiting now
        const auto t1 = Clock::now();
        port.Interrupt();
        EXPECT_TRUE(Eventually([&] { return done.load(); }, 2500));
        opener.join();
        EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(500));
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
        EXPECT_FALSE(opened);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_NE(port.OpenFailureText().find("the port was closed meanwhile"), std::string::npos)
            << port.OpenFailureText();

        // Interrupted before the open began: the open does not wait at all.
        const auto t2 = Clock::now();
        EXPECT_FALSE(port.Open());
        EXPECT_LT(Clock::now() - t2, std::chrono::milliseconds(500));
        port.ClearInterrupt();
    }
    for (int c : fillers)
        ::close(c);

    // Cleared, the port opens and a close leaves no wake-up behind for the next open.
    FakeServer server(Agreeing());
    TCommPort port;
    Configure(port, server.Url());
    port.Interrupt();
    port.ClearInterrupt();
    ASSERT_TRUE(port.Open()) << port.OpenFailureText();
    EXPECT_TRUE(port.Close());
}

// The resolver's thread: a raise ends the wait at once, before or during the call; the call
// left behind finishes alone.
TEST(NetPort, ALeftCallEndsTheWaitAtOnce)
{
    LeaveSignal leave;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        leave.Raise();
    });
    const auto t0 = Clock::now();
    const LeaveSignal::Outcome o = leave.Run(
        [gate, finished] {
            while (!gate->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            *finished = true;
        },
        20000);
    raiser.join();
    EXPECT_EQ(o, LeaveSignal::Outcome::Left);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(leave.Run([] {}, 20000), LeaveSignal::Outcome::Left); // still raised
    leave.Clear();
    EXPECT_EQ(leave.Run([] {}, 20000), LeaveSignal::Outcome::Done);
    EXPECT_EQ(leave.Run([gate] { while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, 50),
              LeaveSignal::Outcome::Timeout);
    *gate = true;
    EXPECT_TRUE(Eventually([&] { return finished->load(); }));
}
