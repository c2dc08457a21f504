// Error codes as sentences and operands in S5 notation, through the C interface.
#include "sondrik.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

std::string Text(int code)
{
    const int n = RK512_ErrorText(code, nullptr, 0);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    EXPECT_EQ(RK512_ErrorText(code, s.data(), n + 1), n);
    s.resize(static_cast<size_t>(n));
    return s;
}

} // namespace

TEST(ErrorText, CompositeCodesAreTakenApart)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "no error"},
        {-1, "the call was refused (bad channel number, bad argument, or no such item)"},
        {2, "item: its read failed on the link (the channel's LastErrorCode tells why)"},
        {3, "item: its write failed on the link; it goes out again in the next cycle"},
        {6002, "read pass: a word-area read answer held an odd number of data bytes"},
        {2061, "read telegram (FETCH): no DLE after STX within the time-out"},
        {3142, "write telegram (SEND): the partner answered the request with NAK"},
        {3102, "write telegram (SEND): the write reaction holds fewer than 4 bytes after un-doubling"},
        {2018, "read telegram (FETCH): the read answer did not hold exactly the requested number of data bytes"},
        {2510, "read telegram (FETCH): the PLC reported error number 10 (0x0A: data block missing)"},
        {3504, "write telegram (SEND): the PLC reported error number 4 (0x04)"},
        {12061, "direct read: read telegram (FETCH): no DLE after STX within the time-out"},
        {12504, "direct read: read telegram (FETCH): the PLC reported error number 4 (0x04)"},
        {10001, "direct read: the port is not open"},
        {10007, "direct read: no place for the value (null pointer)"},
        {20004, "direct write: data block not 0 to 255"},
        {23124, "direct write: write telegram (SEND): no complete reaction telegram within the time-out"},
        {30006, "direct multi read: the answer's length was not count times the value width"},
        {32512, "direct multi read: read telegram (FETCH): the PLC reported error number 12 (0x0C: address out of range)"},
        {40003, "direct multi write: data block not 0 to 255"},
        {40004, "direct multi write: area type not 1 to 10"},
        {43561, "direct multi write: write telegram (SEND): the PLC reported error number 61 (0x3D)"},
        // PLC error number 255 ends the range in every family; 256 is past it.
        {2501, "read telegram (FETCH): the PLC reported error number 1 (0x01: on an Ethernet CP: the area cannot be read or written)"},
        {2504, "read telegram (FETCH): the PLC reported error number 4 (0x04)"},
        {2755, "read telegram (FETCH): the PLC reported error number 255 (0xFF: on an Ethernet CP: error of unknown cause)"},
        {3755, "write telegram (SEND): the PLC reported error number 255 (0xFF: on an Ethernet CP: error of unknown cause)"},
        {12755, "direct read: read telegram (FETCH): the PLC reported error number 255 (0xFF: on an Ethernet CP: error of unknown cause)"},
        {23755, "direct write: write telegram (SEND): the PLC reported error number 255 (0xFF: on an Ethernet CP: error of unknown cause)"},
        {32755, "direct multi read: read telegram (FETCH): the PLC reported error number 255 (0xFF: on an Ethernet CP: error of unknown cause)"},
        {43755, "direct multi write: write telegram (SEND): the PLC reported error number 255 (0xFF: on an Ethernet CP: error of unknown cause)"},
        {2756, "read telegram (FETCH): unknown attempt code 756"},
        {3500, "write telegram (SEND): unknown attempt code 500"},
        // A family's base and the next family's base belong to neither.
        {2000, "unknown code 2000"},
        {3000, "unknown code 3000"},
        {4000, "unknown code 4000"},
        {10000, "unknown code 10000"},
        {19999, "direct read: unknown code 9999"},
        {20000, "unknown code 20000"},
        {30000, "unknown code 30000"},
        {40000, "unknown code 40000"},
        {49999, "direct multi write: unknown code 9999"},
        {50000, "unknown code 50000"},
        // Codes no part of the library gives still get a sentence.
        {2102, "read telegram (FETCH): unknown attempt code 102"},
        {3018, "write telegram (SEND): unknown attempt code 18"},
        {10009, "direct read: unknown code 9"},
        {7, "unknown code 7"},
        {INT_MIN, "unknown code -2147483648"},
        {INT_MAX, "unknown code 2147483647"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Text(c.code), c.text) << c.code;
}

TEST(ErrorText, BufferIsAlwaysTerminatedAndTheWholeLengthReturned)
{
    const std::string whole = "direct read: the port is not open";
    char buf[8];
    std::fill(std::begin(buf), std::end(buf), 'x');
    EXPECT_EQ(RK512_ErrorText(10001, buf, sizeof buf), static_cast<int>(whole.size()));
    EXPECT_STREQ(buf, "direct ");
    buf[0] = 'x';
    EXPECT_EQ(RK512_ErrorText(10001, buf, 1), static_cast<int>(whole.size()));
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    for (int size : {0, -1, INT_MIN}) {
        EXPECT_EQ(RK512_ErrorText(10001, buf, size), static_cast<int>(whole.size()));
        EXPECT_EQ(buf[0], 'x') << size; // nothing written without room
    }
    EXPECT_EQ(RK512_ErrorText(10001, nullptr, INT_MAX), static_cast<int>(whole.size()));
}

TEST(Operands, ParseAndFormatShareOneGrammar)
{
    const struct {
        const char *text;
        short type, db, address;
        const char *canonical;
    } ok[] = {
        {"DB10.DW0", 0, 10, 0, "DB10.DW0"}, {"db255.dw255", 0, 255, 255, "DB255.DW255"},
        {" DB 10 . DW 3 ", 0, 10, 3, "DB10.DW3"}, {"DB10 DW3", 0, 10, 3, "DB10.DW3"},
        {"EB3", 1, 0, 3, "EB3"},   {"ab4", 2, 0, 4, "AB4"},   {"MB 7", 3, 0, 7, "MB7"},
        {"T5", 4, 0, 5, "T5"},     {"z3", 5, 0, 3, "Z3"},     {"EW4", 6, 0, 4, "EW4"},
        {"AW6", 7, 0, 6, "AW6"},   {"MW8", 8, 0, 8, "MW8"},   {"PE0", 9, 0, 0, "PE0"},
        {"pa2", 10, 0, 2, "PA2"},  {"\tMB007\n", 3, 0, 7, "MB7"},
    };
    for (const auto &c : ok) {
        short type = -1, db = -1, address = -1;
        ASSERT_EQ(RK512_ParseOperand(c.text, &type, &db, &address), RK512_OPERAND_OK) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(db, c.db) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
        char buf[32];
        EXPECT_EQ(RK512_FormatOperand(type, db, address, buf, sizeof buf), static_cast<int>(strlen(c.canonical)));
        EXPECT_STREQ(buf, c.canonical);
    }

    const struct {
        const char *text;
        int code;
    } bad[] = {
        {"", RK512_OPERAND_AREA},        {"   ", RK512_OPERAND_AREA},      {"DW5", RK512_OPERAND_AREA},
        {"X1", RK512_OPERAND_AREA},      {"DB10", RK512_OPERAND_AREA},     {"DB10.MW2", RK512_OPERAND_AREA},
        {"E4", RK512_OPERAND_AREA},      {"MB", RK512_OPERAND_NUMBER},     {"MB-1", RK512_OPERAND_NUMBER},
        {"DB.DW1", RK512_OPERAND_NUMBER}, {"EB1x", RK512_OPERAND_NUMBER},  {"DB1.DW1.5", RK512_OPERAND_NUMBER},
        {"MB0x10", RK512_OPERAND_NUMBER}, {"MB256", RK512_OPERAND_RANGE},  {"DB256.DW0", RK512_OPERAND_RANGE},
        {"T99999999999999999999", RK512_OPERAND_RANGE},
    };
    for (const auto &c : bad) {
        short type = 42, db = 42, address = 42;
        EXPECT_EQ(RK512_ParseOperand(c.text, &type, &db, &address), c.code) << c.text;
        EXPECT_EQ(type + db + address, 3 * 42) << "outputs left alone: " << c.text;
    }
    short s = 0;
    EXPECT_EQ(RK512_ParseOperand(nullptr, &s, &s, &s), RK512_OPERAND_NULL);
    EXPECT_EQ(RK512_ParseOperand("MB1", nullptr, &s, &s), RK512_OPERAND_NULL);
    EXPECT_EQ(RK512_ParseOperand("MB1", &s, nullptr, &s), RK512_OPERAND_NULL);
    EXPECT_EQ(RK512_ParseOperand("MB1", &s, &s, nullptr), RK512_OPERAND_NULL);
}

TEST(Operands, FormatRefusesWhatNoTelegramCanAddress)
{
    char buf[4] = "xyz";
    for (auto [type, db, address] : {std::tuple{-1, 0, 0}, {11, 0, 0}, {3, 0, 256}, {3, 0, -1}, {0, 256, 0},
                                     {0, -1, 0}}) {
        buf[0] = 'x';
        EXPECT_EQ(RK512_FormatOperand(static_cast<short>(type), static_cast<short>(db), static_cast<short>(address),
                                      buf, sizeof buf),
                  -1);
        EXPECT_EQ(buf[0], '\0');
    }
    // Too small a buffer: cut and terminated, whole length returned; NULL just measures.
    EXPECT_EQ(RK512_FormatOperand(0, 10, 200, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "DB1");
    EXPECT_EQ(RK512_FormatOperand(0, 10, 200, nullptr, 100), 10);
    // Outside data blocks the block number plays no part.
    EXPECT_EQ(RK512_FormatOperand(3, 999, 1, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "MB1");
}

TEST(ErrorText, CodesTakenApartByTheHeadersMacros)
{
    const struct {
        int code, family, detail, telegram, attempt, plc;
    } cases[] = {
        {12510, RK512_ERROR_DIRECT_READ, 2510, RK512_ERROR_READ_TELEGRAM, 510, 10},
        {23161, RK512_ERROR_DIRECT_WRITE, 3161, RK512_ERROR_WRITE_TELEGRAM, 161, 0},
        {3510, 0, 3510, RK512_ERROR_WRITE_TELEGRAM, 510, 10},
        {2061, 0, 2061, RK512_ERROR_READ_TELEGRAM, 61, 0},
        {40005, RK512_ERROR_DIRECT_MULTI_WRITE, 5, 0, 0, 0},
        {RK512_ERROR_OPEN_FAILED, 0, 1001, 0, 0, 0},
        {2, 0, 2, 0, 0, 0},
        {-1, 0, -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RK512_ERROR_FAMILY(c.code), c.family) << c.code;
        EXPECT_EQ(RK512_ERROR_DETAIL(c.code), c.detail) << c.code;
        EXPECT_EQ(RK512_ERROR_TELEGRAM(c.code), c.telegram) << c.code;
        EXPECT_EQ(RK512_ERROR_ATTEMPT(c.code), c.attempt) << c.code;
        EXPECT_EQ(RK512_ERROR_PLC_NUMBER(c.code), c.plc) << c.code;
    }
}

TEST(Version, TheLibraryIsTheHeadersVersion)
{
    EXPECT_EQ(RK512_GetVersion(), SONDRIK_VERSION_NUMBER);
    EXPECT_EQ(std::to_string(SONDRIK_VERSION_MAJOR) + "." + std::to_string(SONDRIK_VERSION_MINOR) + "." +
                  std::to_string(SONDRIK_VERSION_PATCH),
              SONDRIK_VERSION_STRING);
}
