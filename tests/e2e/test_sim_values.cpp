// The simulator's value codings (--set) and the library's format conversions, each held
// against the other: a value preset in the simulator reads back through the library as the
// same text and number, and the library's words of the same text are the simulator's.
#include "../support/sim_channel.h"
#include "s5sim/values.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using testsupport::SimChannel;

using SimValues = SimChannel;

TEST_F(SimValues, PresetReadsBackThroughTheLibraryAndBack)
{
    const double none = std::nan("");
    const struct {
        const char *operand, *text;
        double number; // the library's number of the words (none: a text format)
    } cases[] = {
        {"DB10.DD4:KG", "12.5", 12.5},
        {"DB10.DD4:KG", "KG -5-2", -0.005},
        {"DB10.DD4:KG", "KG +0.1701412+39", std::ldexp(1.0 - std::ldexp(1.0, -23), 127)},
        {"DB10.DD4:KG", "KG -0.1701412+39", -std::ldexp(1.0, 127)},
        {"DB10.DD4:KG", "1.469368e-39", std::ldexp(1.0, -129)},
        {"DB10.DD6:KG", "0", 0},
        {"MD20:KG", "-1", -1},
        {"MW10:KF", "-2", -2},
        {"EW4:KF", "KF -32768", -32768},
        {"DB10.DW0:KC16", "Hello", none},
        {"DB10.DW0:KC4", "'\xC3\xA4\xC3\x9F'", none},
        {"DB10.DD4", "-100000", -100000},
        {"DB10.DD4:DW32", "4000000000", 4000000000.0},
        {"M7.3", "1", 1},
        {"A4.7", "1", 1},
        {"DB10.DW3.15", "1", 1},
        {"DB10.DW12:KH", "KH 1A2F", 0x1A2F},
        {"DB10.DW1:KY", "KY 12,255", none},
        {"DB10.DW2:KM", "KM 00010010 11111111", none},
        {"T5:KT", "KT 123.2", 123},
        {"Z3:KZ", "KZ 42", 42},
        {"DB10.DW0", "4660", 4660},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.operand) + "=" + c.text);
        std::string why;
        const auto op = s5sim::ParseValueOperand(c.operand, why);
        ASSERT_TRUE(op) << why;
        const auto words = s5sim::EncodeValue(*op, c.text, why);
        ASSERT_TRUE(words) << why;
        s5sim::Store(*sim, *op, *words);

        short type = 0, db = 0, address = 0;
        int format = 0, length = 0;
        ASSERT_EQ(RK512_ParseValueOperand(c.operand, &type, &db, &address, &format, &length), RK512_OPERAND_OK);
        const int n = RK512_FormatWords(format, length);
        ASSERT_GE(n, 1);
        std::vector<int> read(static_cast<size_t>(n));
        ASSERT_EQ(RK512_DirectMultiReadData(ch, type, db, address, static_cast<short>(n), read.data(), n * 4), 0);
        char text[600];
        ASSERT_GE(RK512_WordsToText(format, length, read.data(), n, 0, text, sizeof text), 0);
        EXPECT_EQ(std::string(text), s5sim::DecodeValue(*op, s5sim::Load(*sim, *op)));
        if (!std::isnan(c.number)) {
            double v = -99;
            ASSERT_EQ(RK512_WordsToNumber(format, length, read.data(), n, &v), RK512_VALUE_OK);
            EXPECT_NEAR(v, c.number, std::fabs(c.number) * 1e-7);
            EXPECT_EQ(v, op->format == s5sim::Format::KG ? s5sim::DecodeKG(static_cast<uint16_t>(read[0]),
                                                                           static_cast<uint16_t>(read[1]))
                                                         : c.number);
        }

        // Back: the library's words of the same text, written in one SEND, are the simulator's.
        s5sim::Store(*sim, *op, std::vector<uint16_t>(words->size(), 0));
        std::vector<int> back(read); // a bit changes its byte or word as read
        ASSERT_EQ(RK512_TextToWords(format, length, c.text, 0, back.data(), n), RK512_VALUE_OK);
        ASSERT_EQ(RK512_DirectWriteWords(ch, type, db, address, static_cast<short>(n), back.data(), n * 4), 0);
        EXPECT_EQ(s5sim::Load(*sim, *op), *words);
    }
}

// The two words of a double word polled as neighbouring items while the PLC changes both
// at once: RK512_GetValues sees each pair whole, never one word old and one new.
TEST_F(SimValues, PolledDoubleWordIsNeverTorn)
{
    RK512_CloseComm(ch); // items are added with the port closed
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 4, 2), 0);
    ASSERT_EQ(RK512_AddItem(ch, 0, 0, 10, 5, 2), 1);
    ASSERT_TRUE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_StartPolling(ch));
    std::atomic<bool> stop{false};
    std::thread plc([&] {
        for (uint16_t k = 1; !stop; ++k) {
            sim->setWords(10, 4, {k, static_cast<uint16_t>(~k)});
            std::this_thread::sleep_for(std::chrono::microseconds(300)); // the PLC's cycle
        }
    });
    int changes = 0, last = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes < 40 && std::chrono::steady_clock::now() < end) {
        RK512_WaitPageRead(ch, 1000);
        int v[2] = {0, 0};
        ASSERT_EQ(RK512_GetValues(ch, 0, 2, v, sizeof v), 2);
        if (v[0] == 0)
            continue; // not read yet
        EXPECT_EQ(v[1], ~v[0] & 0xFFFF) << v[0];
        if (v[0] != last) {
            ++changes;
            last = v[0];
        }
    }
    stop = true;
    plc.join();
    EXPECT_GE(changes, 40);
}
