// Network backend of TCommPort: a serial device server reached over TCP, as a raw byte
// pipe ("tcp://HOST:PORT") or with Telnet COM port control ("rfc2217://HOST:PORT", which
// also carries the line settings and the purge). The link procedure sees the same port:
// the same operations, waits, texts and codes as on a serial device. A connection the
// server ends or that breaks behaves as a serial device that hung up: nothing arrives any
// more, waits run out, the link reset reconnects.
//
// All words for a failed Open are made here (OpenFailureText); the step names in
// LastErrorText are those of the serial open: "INVALID_HANDLE_VALUE" for a device name or
// connection that fails, "SetCommState()" for line settings the server does not confirm.
#include "port/comm_port.h"
#include "port/net_address.h"
#include "port/net_socket.h"
#include "port/telnet_codec.h"

#include <chrono>
#include <vector>

namespace sondrik {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<uint32_t>(std::min<long long>(left, UINT32_MAX));
}

struct WaitFailure {
    uint32_t code;
    const char *text;
};

WaitFailure FailureOf(NetSocket::Wake w, const SocketError &err)
{
    switch (w) {
    case NetSocket::Wake::Woken:
        return {NetSocket::CancelledCode(), "Close Comm WaitEvents()"};
    case NetSocket::Wake::Timeout:
        return {NetSocket::TimeoutCode(), "Wait Timeout in WaitEvents()"};
    default:
        return {err.code, "Wait Failed in WaitEvents()"};
    }
}

// The RFC 2217 values of the port's Win32-coded settings.
uint8_t ParityValue(uint8_t parity)
{
    return static_cast<uint8_t>(parity + 1); // none, odd, even, mark, space: 1 ... 5
}

uint8_t FlowValue(int32_t flowControl)
{
    return flowControl == 1 ? rfc2217::CONTROL_FLOW_HARDWARE
           : flowControl == 2 ? rfc2217::CONTROL_FLOW_XONXOFF
                              : rfc2217::CONTROL_FLOW_NONE;
}

uint8_t StopSizeValue(uint8_t stopBits)
{
    return stopBits == 0 ? rfc2217::STOPSIZE_1 : stopBits == 1 ? rfc2217::STOPSIZE_1_5 : rfc2217::STOPSIZE_2;
}

const char *ParityName(uint8_t value)
{
    static const char *const names[] = {"?", "none", "odd", "even", "mark", "space"};
    return value <= 5 ? names[value] : "?";
}

} // namespace

namespace {

// One RFC 2217 setting: what was sent and what the server confirmed.
struct Setting {
    uint8_t command;
    uint32_t asked;
    int64_t confirmed = -1; // none yet
};

std::string DescribeSetting(const Setting &s, uint32_t value)
{
    switch (s.command) {
    case rfc2217::SET_BAUDRATE:
        return std::to_string(value) + " baud";
    case rfc2217::SET_DATASIZE:
        return std::to_string(value) + " data bits";
    case rfc2217::SET_PARITY:
        return std::string(ParityName(static_cast<uint8_t>(value))) + " parity";
    case rfc2217::SET_CONTROL:
        return value == rfc2217::CONTROL_FLOW_NONE       ? "no flow control"
               : value == rfc2217::CONTROL_FLOW_XONXOFF  ? "XON/XOFF flow control"
               : value == rfc2217::CONTROL_FLOW_HARDWARE ? "RTS/CTS flow control"
                                                         : "control value " + std::to_string(value);
    default:
        return value == rfc2217::STOPSIZE_1 ? "1 stop bit" : value == rfc2217::STOPSIZE_2 ? "2 stop bits" : value == rfc2217::STOPSIZE_1_5 ? "1.5 stop bits" : "stop size " + std::to_string(value);
    }
}

} // namespace

struct LineRequest {
    uint32_t baud;
    uint8_t dataBits;
    uint8_t parity;   // Win32 code
    uint8_t stopBits; // Win32 code
    int32_t flowControl; // the port's mode: 0 none, 1 RTS/CTS (hardware), 2 XON/XOFF
};

struct TCommPort::Network {
    NetSocket sock;
    std::atomic<bool> open{false};
    // An interrupt of the port holds until ClearInterrupt: a close (which wakes the waits of
    // its own) and an open leave the wake event alone meanwhile, so that a stop or close that
    // began before or during an open ends its waits (name, connection, negotiation) at once.
    std::mutex interruptLock;
    bool interrupted = false;
    std::mutex waitGate; // keeps the socket alive while a wait uses it
    bool telnet = false;
    TelnetDecoder decoder;
    std::atomic<bool> ended{false}; // the server closed the connection, or it broke

    // Telnet options as we have agreed them (true: asked for or confirmed).
    bool willBinary = false;
    bool doBinary = false;
    bool willComPort = false;

    // What has arrived, without the Telnet commands, and not taken yet. Changed under the
    // port's lock; `buffered` mirrors its size for the waits.
    Bytes rx;
    size_t rxHead = 0;
    std::atomic<uint32_t> buffered{0};
    std::vector<uint8_t> raw = std::vector<uint8_t>(4096);
    std::vector<TelnetEvent> events; // commands of the last Pull

    bool RxEmpty() const { return rxHead == rx.size(); }

    void Reset()
    {
        decoder.Reset();
        ended = false;
        willBinary = doBinary = willComPort = false;
        rx.clear();
        rxHead = 0;
        buffered.store(0, std::memory_order_relaxed);
        events.clear();
    }

    size_t Take(Bytes &out, size_t count)
    {
        const size_t n = std::min(count, rx.size() - rxHead);
        out.append(rx.data() + rxHead, n);
        rxHead += n;
        if (rxHead == rx.size()) {
            rx.clear();
            rxHead = 0;
        }
        buffered.store(static_cast<uint32_t>(rx.size() - rxHead), std::memory_order_relaxed);
        return n;
    }

    void SendQuietly(const Bytes &b, uint32_t timeoutMs)
    {
        SocketError err;
        bool timedOut = false;
        (void)sock.Send(b.data(), b.size(), timeoutMs, err, timedOut);
    }

    // Answers the server's option requests: BINARY both ways and COM-PORT-OPTION on our
    // side are what we want, everything else is refused. A request for what is already
    // agreed gets no answer, so that no two sides ever loop.
    void Answer(uint32_t timeoutMs)
    {
        Bytes reply;
        for (const TelnetEvent &e : events) {
            using K = TelnetEvent::Kind;
            bool *mine = e.code == telnet::BINARY ? &willBinary : e.code == telnet::COM_PORT_OPTION ? &willComPort : nullptr;
            bool *theirs = e.code == telnet::BINARY ? &doBinary : nullptr;
            if (e.kind == K::Do && mine && !*mine) {
                *mine = true;
                reply += TelnetOption(telnet::WILL, e.code);
            } else if (e.kind == K::Do && !mine) {
                reply += TelnetOption(telnet::WONT, e.code);
            } else if (e.kind == K::Dont && mine && *mine) {
                *mine = false;
                reply += TelnetOption(telnet::WONT, e.code);
            } else if (e.kind == K::Will && theirs && !*theirs) {
                *theirs = true;
                reply += TelnetOption(telnet::DO, e.code);
            } else if (e.kind == K::Will && !theirs) {
                reply += TelnetOption(telnet::DONT, e.code);
            } else if (e.kind == K::Wont && theirs && *theirs) {
                *theirs = false;
                reply += TelnetOption(telnet::DONT, e.code);
            }
        }
        if (!reply.empty())
            SendQuietly(reply, timeoutMs);
    }

    // Takes what the connection holds, without waiting, into `rx` (the commands into
    // `events`, answered at once). Returns the number of new data bytes.
    size_t Pull(uint32_t ioTimeoutMs)
    {
        events.clear();
        if (ended)
            return 0;
        const size_t before = rx.size();
        for (;;) {
            size_t n = 0;
            SocketError err;
            const NetSocket::Got got = sock.Receive(raw.data(), raw.size(), n, err);
            if (got == NetSocket::Got::Ended) {
                ended = true;
                break;
            }
            if (got == NetSocket::Got::Nothing)
                break;
            if (telnet)
                decoder.Feed(raw.data(), n, rx, events);
            else
                rx.append(raw.data(), n);
            if (n < raw.size())
                break;
        }
        if (telnet && !events.empty())
            Answer(ioTimeoutMs);
        buffered.store(static_cast<uint32_t>(rx.size() - rxHead), std::memory_order_relaxed);
        return rx.size() - before;
    }

    bool Negotiate(const LineRequest &line, uint32_t ioTimeout, uint32_t &code, std::string &why);

    void DropInput()
    {
        rx.clear();
        rxHead = 0;
        buffered.store(0, std::memory_order_relaxed);
    }
};

TCommPort::Network *TCommPort::NewNetwork()
{
    return new Network;
}

void TCommPort::NetworkDeleter::operator()(Network *n) const
{
    delete n;
}

bool TCommPort::NetIsOpen() const
{
    return net_->open.load(std::memory_order_acquire);
}


bool TCommPort::NetOpen(const std::string &device)
{
    Network &n = *net_;
    NetAddress a;
    std::string why;
    if (!ParseNetAddress(device, a, why)) {
        SetError(NetSocket::InvalidArgumentCode(), "INVALID_HANDLE_VALUE");
        SetOpenFailure(device + ": " + why);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(n.interruptLock);
        if (!n.interrupted)
            n.sock.ClearSignal(); // what a close left
    }
    SocketError err;
    const char *stage = "connect";
    if (!n.sock.Connect(a.host, a.port, NetConnectTimeoutMs, err, stage)) {
        SetError(err.code, "INVALID_HANDLE_VALUE");
        SetOpenFailure(std::string(stage) + " " + device + ": " + err.text);
        return false;
    }
    n.Reset();
    n.telnet = a.scheme == NetAddress::Scheme::Rfc2217;
    if (n.telnet) {
        uint32_t code = 0;
        if (!n.Negotiate(LineRequest{baud_, dataBits_, parity_, stopBits_, flowControl_}, ioTimeout_, code, why)) {
            n.sock.Close();
            SetError(code, "SetCommState()");
            SetOpenFailure(device + ": " + why);
            return false;
        }
    } else {
        n.Pull(ioTimeout_); // stale input goes, as on a serial device
    }
    n.DropInput();
    if (n.ended) { // gone again before the open completed
        n.sock.Close();
        SetError(NetSocket::BrokenCode(), "INVALID_HANDLE_VALUE");
        SetOpenFailure("connect " + device + ": connection closed by the server");
        return false;
    }
    n.open.store(true, std::memory_order_release);
    return true;
}

// Under the port's lock, the connection made: Telnet options, then the line settings in the
// order baud rate, data bits, parity, stop bits, flow control, then a purge of what the server holds
// from the line. Every setting has to come back confirmed with the value asked for.
bool TCommPort::Network::Negotiate(const LineRequest &line, uint32_t ioTimeout, uint32_t &code, std::string &why)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(TCommPort::NetConnectTimeoutMs);
    SocketError err;
    bool timedOut = false;
    bool failed = false;
    const auto fail = [&](uint32_t c, std::string w) {
        failed = true;
        code = c;
        why = std::move(w);
    };
    // Takes in what arrives, each command through `onEvent`, until `done()` or a failure.
    const auto await = [&](auto &&onEvent, auto &&done, const char *what) {
        for (;;) {
            Pull(ioTimeout);
            for (const TelnetEvent &e : events) {
                onEvent(e);
                if (failed)
                    return false;
            }
            if (done())
                return true;
            if (ended) {
                fail(NetSocket::BrokenCode(), std::string("connection closed by the server while waiting for ") + what);
                return false;
            }
            SocketError e;
            const NetSocket::Wake w = sock.Await(MsLeft(end), true, e);
            if (w == NetSocket::Wake::Timeout) {
                fail(NetSocket::TimeoutCode(), std::string("no ") + what + " within " +
                                                   std::to_string(TCommPort::NetConnectTimeoutMs / 1000) + " s");
                return false;
            }
            if (w == NetSocket::Wake::Woken) {
                fail(NetSocket::CancelledCode(), "the port was closed meanwhile");
                return false;
            }
            if (w == NetSocket::Wake::Failed) {
                fail(e.code, e.text);
                return false;
            }
        }
    };
    const auto refusal = [&](const TelnetEvent &e) {
        const bool refused = e.kind == TelnetEvent::Kind::Dont || e.kind == TelnetEvent::Kind::Wont;
        if (e.code == telnet::COM_PORT_OPTION && refused)
            fail(NetSocket::InvalidArgumentCode(), "the server refuses COM port control (RFC 2217); tcp:// is the raw connection");
        // Without binary mode a Telnet server may change CR and NUL in the data: a telegram
        // would not arrive as sent.
        else if (e.code == telnet::BINARY && refused)
            fail(NetSocket::InvalidArgumentCode(), std::string("the server refuses Telnet BINARY ") +
                                                       (e.kind == TelnetEvent::Kind::Wont ? "from its side" : "from ours") +
                                                       " (the data would not pass unchanged)");
    };

    // Both sides in binary mode, and COM port control on ours.
    willBinary = doBinary = willComPort = true;
    const Bytes offer = TelnetOption(telnet::WILL, telnet::BINARY) + TelnetOption(telnet::DO, telnet::BINARY) +
                        TelnetOption(telnet::WILL, telnet::COM_PORT_OPTION);
    if (!sock.Send(offer.data(), offer.size(), ioTimeout, err, timedOut)) {
        fail(err.code, "sending the Telnet options: " + err.text);
        return false;
    }
    bool comPortAgreed = false;
    if (!await(
            [&](const TelnetEvent &e) {
                refusal(e);
                if (e.code == telnet::COM_PORT_OPTION && e.kind == TelnetEvent::Kind::Do)
                    comPortAgreed = true;
            },
            [&] { return comPortAgreed; }, "agreement on COM port control (RFC 2217)"))
        return false;

    Setting settings[] = {
        {rfc2217::SET_BAUDRATE, line.baud},
        {rfc2217::SET_DATASIZE, line.dataBits},
        {rfc2217::SET_PARITY, ParityValue(line.parity)},
        {rfc2217::SET_STOPSIZE, StopSizeValue(line.stopBits)},
        {rfc2217::SET_CONTROL, FlowValue(line.flowControl)},
    };
    Bytes request;
    for (const Setting &s : settings) {
        Bytes value;
        if (s.command == rfc2217::SET_BAUDRATE)
            value = Bytes{static_cast<uint8_t>(s.asked >> 24), static_cast<uint8_t>(s.asked >> 16),
                          static_cast<uint8_t>(s.asked >> 8), static_cast<uint8_t>(s.asked)};
        else
            value = Bytes{static_cast<uint8_t>(s.asked)};
        request += ComPortCommand(s.command, value);
    }
    request += ComPortCommand(rfc2217::PURGE_DATA, Bytes{rfc2217::PURGE_RECEIVE});
    if (!sock.Send(request.data(), request.size(), ioTimeout, err, timedOut)) {
        fail(err.code, "sending the line settings: " + err.text);
        return false;
    }
    bool purged = false;
    const auto allConfirmed = [&] {
        for (const Setting &s : settings)
            if (s.confirmed < 0)
                return false;
        return purged;
    };
    const auto onReply = [&](const TelnetEvent &e) {
        refusal(e);
        if (e.kind != TelnetEvent::Kind::Sub || e.code != telnet::COM_PORT_OPTION || e.payload.empty())
            return;
        const uint8_t reply = e.payload[0];
        const Bytes v = e.payload.substr(1);
        if (reply == rfc2217::PURGE_DATA + rfc2217::kServerReply)
            purged = true;
        for (Setting &s : settings) {
            if (reply != s.command + rfc2217::kServerReply || s.confirmed >= 0)
                continue;
            uint32_t got = UINT32_MAX;
            if (s.command == rfc2217::SET_BAUDRATE && v.size() == 4)
                got = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
            else if (s.command != rfc2217::SET_BAUDRATE && v.size() == 1)
                got = v[0];
            s.confirmed = got;
            if (got != s.asked)
                fail(NetSocket::InvalidArgumentCode(),
                     "the server set " + (got == UINT32_MAX ? std::string("a malformed value") : DescribeSetting(s, got)) +
                         " where " + DescribeSetting(s, s.asked) + " was asked for");
        }
    };
    return await(onReply, allConfirmed, "confirmation of the line settings");
}

bool TCommPort::NetClose()
{
    if (!NetIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    Network &n = *net_;
    if (!n.open.load())
        return false;
    n.sock.Signal();
    // A wait in progress sees the wake event at once and releases the gate.
    std::lock_guard<std::mutex> gate(n.waitGate);
    n.open.store(false, std::memory_order_release);
    n.sock.Close();
    n.Reset();
    std::lock_guard<std::mutex> i(n.interruptLock);
    if (!n.interrupted)
        n.sock.ClearSignal();
    return true;
}

bool TCommPort::NetQueued(uint32_t &count)
{
    Network &n = *net_;
    n.Pull(ioTimeout_);
    count = static_cast<uint32_t>(n.rx.size() - n.rxHead);
    return true;
}

bool TCommPort::NetRead(Bytes &out, uint32_t count)
{
    ClearError();
    out.clear();
    if (!NetIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    Network &n = *net_;
    if (!n.open.load())
        return false;
    const uint32_t limit = (count > 0 && count <= readBufferSize_) ? count : readBufferSize_;
    if (n.RxEmpty())
        n.Pull(ioTimeout_);
    n.Take(out, limit);
    return true;
}

bool TCommPort::NetWrite(const Bytes &data)
{
    ClearError();
    if (!NetIsOpen())
        return false;
    std::lock_guard<std::mutex> g(lock_);
    Network &n = *net_;
    if (!n.open.load())
        return false;
    if (data.size() > static_cast<size_t>(writeBufferSize_)) {
        SetError(1, "Error in WriteBufferSize");
        return false;
    }
    if (data.empty())
        return true;
    // A connection that is gone is a line with nobody at the other end: what is written is
    // lost, and the wait for the answer runs out, as on a serial device that hung up. The
    // job then ends with the time-out code of that step, and the link reset reconnects.
    if (n.ended)
        return true;
    Bytes escaped;
    const uint8_t *wire = data.data();
    size_t size = data.size();
    if (n.telnet) {
        AppendTelnetData(escaped, data.data(), data.size());
        wire = escaped.data();
        size = escaped.size();
    }
    SocketError err;
    bool timedOut = false;
    if (!n.sock.Send(wire, size, ioTimeout_, err, timedOut)) {
        if (timedOut) {
            SetError(err.code, "Wait Timeout in Write()");
            return false;
        }
        n.ended = true; // the connection is broken: no more input either, and the bytes are lost
        return true;
    }
    return true;
}

size_t TCommPort::NetTakeArrived(Bytes &acc, uint32_t count, uint32_t timeoutMs, bool &waitFirst)
{
    if (!NetIsOpen())
        return 0;
    Network &n = *net_;
    const size_t limit = (count > 0 && count <= readBufferSize_) ? count : readBufferSize_;
    const auto take = [&] {
        if (lastError_.load(std::memory_order_relaxed) != 0)
            ClearError();
        const size_t got = n.Take(acc, limit);
        waitFirst = n.RxEmpty() && n.sock.Pending() == 0;
        return got;
    };
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!n.open.load())
            return 0;
        if (!n.RxEmpty())
            return take();
        if (!waitFirst) {
            if (n.Pull(ioTimeout_) > 0)
                return take();
            waitFirst = true;
            return 0;
        }
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> gate(n.waitGate);
            if (!n.open.load())
                return 0;
            SocketError err;
            // A connection that has ended is not watched any more: only the wake event or
            // the time-out end the wait then, so a lost server is never spun on.
            const NetSocket::Wake w = n.sock.Await(MsLeft(end), !n.ended, err);
            if (w != NetSocket::Wake::Input) {
                const WaitFailure f = FailureOf(w, err);
                SetError(f.code, f.text);
                return 0;
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        if (!n.open.load())
            return 0;
        if (n.Pull(ioTimeout_) > 0 || !n.RxEmpty())
            return take();
        // Only Telnet commands came, or the end of the connection: wait on.
    }
}

bool TCommPort::NetWaitEvents(uint32_t &events, uint32_t timeoutMs, ComStat &stat)
{
    events = 0;
    stat = ComStat{};
    if (!NetIsOpen())
        return false;
    Network &n = *net_;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (n.buffered.load(std::memory_order_relaxed) > 0) {
            events = eventMask_ & kEvRxChar;
            stat.InQueue = n.buffered.load(std::memory_order_relaxed);
            return true;
        }
        {
            std::lock_guard<std::mutex> gate(n.waitGate);
            if (!n.open.load())
                return false;
            SocketError err;
            const NetSocket::Wake w = n.sock.Await(MsLeft(end), !n.ended, err);
            if (w != NetSocket::Wake::Input) {
                const WaitFailure f = FailureOf(w, err);
                SetError(f.code, f.text);
                stat.InQueue = n.buffered.load(std::memory_order_relaxed);
                return false;
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        if (!n.open.load())
            return false;
        n.Pull(ioTimeout_);
    }
}

bool TCommPort::NetPauseMicros(uint64_t us)
{
    if (!NetIsOpen())
        return false;
    std::lock_guard<std::mutex> gate(net_->waitGate);
    if (!net_->open.load())
        return false;
    return net_->sock.Sleep(us);
}

void TCommPort::NetInterrupt()
{
    std::lock_guard<std::mutex> g(net_->interruptLock);
    net_->interrupted = true;
    net_->sock.Signal();
}

void TCommPort::NetClearInterrupt()
{
    std::lock_guard<std::mutex> g(net_->interruptLock);
    net_->interrupted = false;
    net_->sock.ClearSignal();
}

bool TCommPort::NetLineLost() const
{
    return NetIsOpen() && net_->ended.load();
}

} // namespace sondrik
