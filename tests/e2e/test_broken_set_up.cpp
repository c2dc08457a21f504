// A stop that breaks off a connection set-up: the partner's DLE to our STX comes after the
// stop, and the partner then waits for a telegram. The next job must not send its STX into
// that reception (the partner would take it as telegram content and never answer it).
#include "sondrik.h"
#include "../support/partner_bytes.h"
#include "../support/pty_pair.h"

#include <gtest/gtest.h>

#include <future>

using testsupport::Framed;
using testsupport::PtyPair;

namespace {

using Bytes = std::vector<uint8_t>;

class BrokenSetUp : public ::testing::Test {
protected:
    static constexpr short ch = 3;
    void SetUp() override
    {
        ASSERT_TRUE(RK512_SetCommDevice(ch, pty.path().c_str()));
        ASSERT_TRUE(RK512_SetParam(ch, 500, 0, 50, 2, true, false));
        ASSERT_TRUE(RK512_ClearItems(ch));
        ASSERT_GE(RK512_AddItem(ch, 0, 0, 10, 0, 2), 0);
        ASSERT_TRUE(RK512_OpenComm(ch));
    }
    void TearDown() override
    {
        RK512_CloseComm(ch);
        RK512_ClearItems(ch);
        RK512_SetCommDevice(ch, nullptr);
    }
    void Expect(const Bytes &bytes, int ms = 3000) { EXPECT_EQ(pty.receive(bytes.size(), ms), bytes); }
    PtyPair pty;
};

} // namespace

TEST_F(BrokenSetUp, TheNextJobWaitsUntilThePartnerGaveUpItsReception)
{
    const Bytes request = Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F});
    struct Case {
        const char *what;
        bool nak; // the partner ends its reception with NAK, else silently
    };
    for (const Case c : {Case{"the partner refuses the missing telegram with NAK", true},
                         Case{"the partner gives up silently", false}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(RK512_StartPolling(ch));
        Expect({0x02});
        ASSERT_TRUE(RK512_StopPolling(ch)); // while the library waits for the DLE
        const int errors = RK512_ErrorCount(ch);
        auto result = std::async(std::launch::async, [&] {
            int v = 0;
            const int r = RK512_DirectReadData(ch, 0, 10, 0, &v);
            return std::make_pair(r, v);
        });
        pty.send({0x10}); // the late DLE: the partner now receives a telegram
        // Its character delay time (here longer than the standard 220 ms) passes in silence.
        EXPECT_TRUE(pty.receive(1, 600).empty());
        if (c.nak)
            pty.send({0x15});
        Expect({0x02}, 5000);
        pty.send({0x10});
        Expect(request);
        pty.send({0x10, 0x02});
        Expect({0x10});
        pty.send(Framed({0x00, 0x00, 0x00, 0x00, 0x56, 0x78}));
        Expect({0x10});
        const auto [r, v] = result.get();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(v, 0x5678);
        EXPECT_EQ(RK512_ErrorCount(ch), errors);
    }
}

// Without a late DLE nothing waits for the partner: the next job starts once the line has
// been quiet for the character delay time.
TEST_F(BrokenSetUp, NoLateAnswerNoLongWait)
{
    ASSERT_TRUE(RK512_StartPolling(ch));
    Expect({0x02});
    ASSERT_TRUE(RK512_StopPolling(ch));
    auto result = std::async(std::launch::async, [&] {
        int v = 0;
        return RK512_DirectReadData(ch, 0, 10, 0, &v);
    });
    Expect({0x02}, 2000);
    pty.send({0x10});
    Expect(Framed({0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F}));
    pty.send({0x10, 0x02});
    Expect({0x10});
    pty.send(Framed({0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
    Expect({0x10});
    EXPECT_EQ(result.get(), 0);
}
