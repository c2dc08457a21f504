#pragma once
// A communications processor scripted byte by byte on the master side of a pty: it starts
// SEND and FETCH jobs of its own, as the PLC's program does, and checks every byte the
// library sends back. Written from the procedure, sharing no code with the library.
#include "../support/pty_pair.h"

#include <cstdint>
#include <vector>

namespace scriptedcp {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t STX = 0x02, ETX = 0x03, DLE = 0x10, NAK = 0x15;

inline Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Header, DLE doubled, DLE ETX and the block check character.
inline Bytes Frame(const Bytes &plain)
{
    Bytes t;
    for (uint8_t b : plain) {
        t.push_back(b);
        if (b == DLE)
            t.push_back(DLE);
    }
    t.push_back(DLE);
    t.push_back(ETX);
    uint8_t x = 0;
    for (uint8_t b : t)
        x ^= b;
    t.push_back(x);
    return t;
}

// Reads one framed telegram (up to DLE ETX and its block check) and returns its content,
// un-doubled; empty when it did not come whole within `ms` of silence or its check is wrong.
inline Bytes ReadTelegram(const testsupport::PtyPair &pty, int ms = 3000)
{
    Bytes raw;
    for (;;) {
        const Bytes b = pty.receive(1, ms);
        if (b.empty())
            return {};
        raw.push_back(b[0]);
        // The end mark's DLE is the odd one of the run of DLEs before ETX.
        if (raw.size() >= 3 && raw[raw.size() - 2] == ETX) {
            size_t run = 0;
            for (size_t k = raw.size() - 2; k-- > 0 && raw[k] == DLE;)
                ++run;
            if (run % 2 == 1)
                break;
        }
    }
    uint8_t x = 0;
    for (size_t k = 0; k + 1 < raw.size(); ++k)
        x ^= raw[k];
    if (x != raw.back())
        return {};
    Bytes plain;
    for (size_t k = 0; k + 3 < raw.size(); ++k) {
        plain.push_back(raw[k]);
        if (raw[k] == DLE)
            ++k;
    }
    return plain;
}

// What the CP saw of one job of its own.
struct Seen {
    bool acknowledged = false; // DLE to its STX and to its telegram
    Bytes reaction;            // the reaction's content (un-doubled), empty when none came
};

// One telegram of the CP's job: STX, the library's DLE, the telegram, its DLE; then the
// reaction: STX from the library, DLE, the reaction telegram, DLE.
inline Seen Exchange(const testsupport::PtyPair &pty, const Bytes &plain)
{
    Seen s;
    pty.send({STX});
    if (pty.receive(1, 3000) != Bytes{DLE})
        return s;
    pty.send(Frame(plain));
    if (pty.receive(1, 3000) != Bytes{DLE})
        return s;
    s.acknowledged = true;
    if (pty.receive(1, 3000) != Bytes{STX})
        return s;
    pty.send({DLE});
    s.reaction = ReadTelegram(pty);
    if (!s.reaction.empty())
        pty.send({DLE});
    return s;
}

} // namespace scriptedcp

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace scriptedcp {

// A CP that answers the library's jobs (FETCH gets `fill` in every word, SEND values are
// counted) and starts SEND jobs of its own into DB20 DW0: one every `periodMs` between jobs
// of the library's,
// and one instead of the DLE for every `collideEvery`-th STX of the library (a collision).
// It is the station of high priority: an STX crossing its own is ignored.
class BusyCp {
public:
    BusyCp(const testsupport::PtyPair &pty, int collideEvery, int periodMs, uint16_t fill = 0x0707)
        : pty_(pty), collideEvery_(collideEvery), periodMs_(periodMs), fill_(fill), thread_([this] { Loop(); })
    {
    }
    ~BusyCp() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::atomic<int> ownServed{0};  // own jobs answered with error number 0
    std::atomic<int> ownFailed{0};  // own jobs without a reaction 0
    std::atomic<int> collisions{0}; // STX of its own in answer to the library's
    std::atomic<int> requests{0};   // the library's telegrams answered
    std::atomic<int> badRequests{0};
    std::map<int, int> SendsSeen() const // value written to DB10 DW1 -> times
    {
        std::lock_guard<std::mutex> g(lock_);
        return sends_;
    }

private:
    void Loop()
    {
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now() + std::chrono::milliseconds(periodMs_);
        int stx = 0;
        while (!stop_) {
            // Its own job when due, whatever the library is about to send (an STX of the
            // library already on its way makes a collision).
            if (periodMs_ > 0 && Clock::now() >= next) {
                OwnJob(false);
                next += std::chrono::milliseconds(periodMs_);
                continue;
            }
            const Bytes b = pty_.receive(1, 2);
            if (b.empty())
                continue;
            if (b[0] != STX)
                continue; // a stray byte
            if (collideEvery_ > 0 && ++stx % collideEvery_ == 0) {
                pty_.send({STX});
                ++collisions;
                OwnJob(true);
                continue;
            }
            ServeRequest();
        }
    }

    void OwnJob(bool stxSent)
    {
        if (!stxSent)
            pty_.send({STX});
        // The acknowledgement delay: 2 s for the DLE, STXs of the library ignored meanwhile.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            const Bytes b = pty_.receive(1, 100);
            if (b.empty() && std::chrono::steady_clock::now() < giveUp)
                continue;
            if (b.empty()) {
                ++ownFailed;
                return;
            }
            if (b[0] == DLE)
                break;
            if (b[0] != STX) {
                ++ownFailed;
                return;
            }
        }
        ++value_;
        pty_.send(Frame(B({0, 0, 'A', 'D', 20, 0, 0, 1, 0xFF, 0xFF, value_ >> 8, value_ & 0xFF})));
        if (pty_.receive(1, 1000) != Bytes{DLE} || pty_.receive(1, 1000) != Bytes{STX}) {
            ++ownFailed;
            return;
        }
        pty_.send({DLE});
        const Bytes r = ReadTelegram(pty_, 1000);
        pty_.send({DLE});
        if (r == B({0, 0, 0, 0}))
            ++ownServed;
        else
            ++ownFailed;
    }

    void ServeRequest()
    {
        pty_.send({DLE});
        const Bytes t = ReadTelegram(pty_, 1000);
        if (t.size() < 10) {
            ++badRequests;
            pty_.send({NAK});
            return;
        }
        pty_.send({DLE});
        Bytes reaction = B({0, 0, 0, 0});
        if (t[2] == 'E') {
            for (int k = 0; k < t[7]; ++k) {
                reaction.push_back(static_cast<uint8_t>(fill_ >> 8));
                reaction.push_back(static_cast<uint8_t>(fill_ & 0xFF));
            }
        } else if (t[4] == 10 && t[5] == 1 && t.size() >= 12) {
            std::lock_guard<std::mutex> g(lock_);
            ++sends_[t[10] * 256 + t[11]];
        }
        pty_.send({STX});
        if (pty_.receive(1, 1000) != Bytes{DLE}) {
            ++badRequests;
            return;
        }
        pty_.send(Frame(reaction));
        if (pty_.receive(1, 1000) != Bytes{DLE})
            ++badRequests;
        ++requests;
    }

    const testsupport::PtyPair &pty_;
    const int collideEvery_;
    const int periodMs_;
    const uint16_t fill_;
    int value_ = 0;
    mutable std::mutex lock_;
    std::map<int, int> sends_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace scriptedcp
