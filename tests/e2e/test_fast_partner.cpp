// The link procedure against a responding station that answers within microseconds, as an
// independent partner on a pseudo-terminal does: every handshake byte and the reaction come
// back before the library has finished the step that provoked them. Run many times, so a
// step that mistakes what arrived together shows up.
#include "sondrik.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

using testsupport::PtyPair;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t STX = 0x02, ETX = 0x03, DLE = 0x10, NAK = 0x15;

uint8_t Xor(const Bytes &v)
{
    uint8_t x = 0;
    for (uint8_t b : v)
        x ^= b;
    return x;
}

// The telegram is complete when DLE ETX closes an odd run of DLEs and the block check follows.
bool Complete(const Bytes &t)
{
    if (t.size() < 3 || t[t.size() - 3] != DLE || t[t.size() - 2] != ETX)
        return false;
    size_t run = 0;
    for (size_t i = t.size() - 3; i < t.size() && t[i] == DLE; --i)
        ++run;
    return run % 2 == 1;
}

Bytes Undouble(const Bytes &in)
{
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == DLE && i + 1 < in.size() && in[i + 1] == DLE)
            ++i;
    }
    return out;
}

// A responding station that answers every FETCH with zero data at once. Everything the
// library sends is checked against what the procedure allows at that point; the first
// violation is kept.
class FastPartner {
public:
    explicit FastPartner(const PtyPair &pty) : pty_(pty), thread_([this] { Run(); }) {}
    ~FastPartner()
    {
        stop_ = true;
        thread_.join();
    }
    // Sends a telegram of its own before the library's next job (acknowledged and dropped).
    void StartFirst()
    {
        state_ = PartnerFirst;
        Send({STX});
        // The library sees a partner that started first only once the STX is in its queue.
        pollfd p{pty_.slave(), POLLIN, 0};
        poll(&p, 1, 2000);
    }
    std::string Violation()
    {
        std::lock_guard<std::mutex> g(lock_);
        return violation_;
    }
    // Waits (bounded) until `n` jobs got their final DLE.
    bool WaitJobs(int n)
    {
        std::unique_lock<std::mutex> g(lock_);
        return done_.wait_for(g, std::chrono::seconds(5), [&] { return jobs_ >= n; });
    }
    // The line as the partner saw it: <XX from the library, >XX to it.
    std::string Line()
    {
        std::lock_guard<std::mutex> g(lock_);
        return line_;
    }
    void Send(const Bytes &b)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            for (uint8_t x : b) {
                char t[8];
                snprintf(t, sizeof t, ">%02X", x);
                line_ += t;
            }
        }
        pty_.send(b);
    }

private:
    enum State { Idle, PartnerFirst, PartnerTelegram, Request, ReactionDle, FinalDle };

    void Fail(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (violation_.empty())
            violation_ = what;
    }

    void Run()
    {
        while (!stop_) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[512];
            const ssize_t r = read(pty_.master(), buf, sizeof buf);
            if (r <= 0)
                continue;
            for (ssize_t i = 0; i < r; ++i) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    char t[8];
                    snprintf(t, sizeof t, "<%02X", buf[i]);
                    line_ += t;
                }
                Take(buf[i]);
            }
        }
    }

    void Take(uint8_t b)
    {
        switch (state_.load()) {
        case Idle:
            if (b == STX) {
                Send({DLE});
                telegram_.clear();
                state_ = Request;
            } else if (b != DLE && b != NAK) {
                Fail("unexpected byte in idle state");
            }
            break;
        case PartnerFirst:
            if (b == DLE) {
                Bytes t{0x00, 0x00, 0x41, 0x44, 0x01, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x12, 0x34, DLE, ETX};
                t.push_back(Xor(t));
                Send(t);
                state_ = PartnerTelegram;
            }
            break;
        case PartnerTelegram:
            if (b == DLE)
                state_ = Idle;
            else
                Fail("partner telegram not acknowledged");
            break;
        case Request:
            telegram_.push_back(b);
            if (Complete(telegram_)) {
                const Bytes h = Undouble(Bytes(telegram_.begin(), telegram_.end() - 3));
                size_t n = h.size() >= 8 ? h[7] : 0;
                if (h.size() >= 4 && (h[3] == 'D' || h[3] == 'T' || h[3] == 'Z'))
                    n *= 2;
                reactionData_ = n;
                Send({DLE, STX});
                state_ = ReactionDle;
            }
            break;
        case ReactionDle:
            if (b != DLE) {
                Fail("no DLE for the reaction's STX");
                state_ = Idle;
                break;
            }
            {
                Bytes t{0x00, 0x00, 0x00, 0x00};
                t.insert(t.end(), reactionData_, 0x00);
                t.push_back(DLE);
                t.push_back(ETX);
                t.push_back(Xor(t));
                state_ = FinalDle;
                Send(t);
            }
            break;
        case FinalDle:
            if (b == DLE) {
                std::lock_guard<std::mutex> g(lock_);
                ++jobs_;
                done_.notify_all();
            } else {
                Fail(b == STX ? "a new STX instead of the final DLE" : "no final DLE");
            }
            state_ = Idle;
            break;
        }
    }

    const PtyPair &pty_;
    std::atomic<bool> stop_{false};
    std::atomic<State> state_{Idle};
    Bytes telegram_;
    size_t reactionData_ = 0;
    int jobs_ = 0;
    std::condition_variable done_;
    std::mutex lock_;
    std::string violation_;
    std::string line_;
    std::thread thread_;
};

} // namespace

TEST(FastPartner, EveryReactionIsAcknowledgedBeforeTheNextJob)
{
    constexpr short ch = 3;
    for (int round = 0; round < 150; ++round) {
        PtyPair pty;
        FastPartner partner(pty);
        ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
        ASSERT_TRUE(RK512_SetComm(ch, 1, 9600, 2, 8, 0, 0));
        ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 100, 2, true, false));
        ASSERT_TRUE(RK512_OpenComm(ch));
        partner.StartFirst();
        int v = -1;
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
        // Closed and reopened at once: the final DLE just written must still reach the partner.
        RK512_CloseComm(ch);
        ASSERT_TRUE(RK512_SetParam(ch, 300, 0, 100, 2, true, true));
        ASSERT_TRUE(RK512_OpenComm(ch));
        EXPECT_EQ(RK512_DirectReadData(ch, 1, 0, 0, &v), 0);
        EXPECT_EQ(RK512_DirectReadData(ch, 0, 10, 0, &v), 0);
        EXPECT_EQ(RK512_ErrorCount(ch), 0) << "round " << round << partner.Line();
        RK512_CloseComm(ch);
        // Every job's final DLE arrives, the last one before the close included.
        EXPECT_TRUE(partner.WaitJobs(4)) << "round " << round << partner.Line();
        ASSERT_EQ(partner.Violation(), "") << "round " << round << partner.Line();
    }
    RK512_SetCommDevice(ch, nullptr);
    RK512_SetParam(ch, 1000, 10, 5000, 2, true, false);
}
