#include "protocol/error_codes.h"

#include <cstdio>

namespace sondrik {

namespace {

constexpr AttemptCode kAttempt[] = {
    {1, 101, "sending the final DLE failed"},
    {2, 121, "block check character of the reaction telegram wrong"},
    {3, 103, "sending the DLE that answers the partner's STX failed"},
    {4, 104, "the answer to the request was neither DLE nor NAK"},
    {5, 105, "sending the request telegram failed"},
    {6, 106, "the answer to STX was not a single DLE"},
    {7, 107, "sending STX failed"},
    {8, 108, "invalid area type, or a range the telegram header cannot express (nothing was sent)"},
    {9, 109, "a byte other than STX or NAK came instead of the reaction's STX"},
    {18, 0, "the read answer did not hold exactly the requested number of data bytes"},
    {22, 123, "the reaction telegram is too short"},
    {23, 124, "no complete reaction telegram within the time-out"},
    {24, 125, "the answer is no acknowledgement of this request (FETCH/WRITE header wrong)"},
    {0, 102, "the write reaction holds fewer than 4 bytes after un-doubling"},
    {41, 141, "no answer to the request within the time-out"},
    {42, 142, "the partner answered the request with NAK"},
    {61, 161, "no DLE after STX within the time-out"},
    {91, 191, "no STX of the reaction telegram within the time-out"},
    {92, 192, "NAK instead of the reaction's STX"},
};

constexpr DirectCode kDirectRead[] = {
    {1, "the port is not open"},
    {2, "the channel is polling"},
    {3, "area type not 0 to 10"},
    {4, "data block not 0 to 255"},
    {5, "the answer was not exactly one value wide"},
    {7, "no place for the value (null pointer)"},
};
constexpr DirectCode kDirectWrite[] = {
    {1, "the port is not open"},
    {2, "the channel is polling"},
    {3, "area type not 0 to 10"},
    {4, "data block not 0 to 255"},
};
constexpr DirectCode kDirectMultiRead[] = {
    {1, "the port is not open"},
    {2, "the channel is polling"},
    {3, "area type not 0 to 10"},
    {4, "data block not 0 to 255"},
    {5, "start below 0 or count not above 0"},
    {6, "the answer's length was not count times the value width"},
    {7, "the value buffer is too small or missing"},
};
constexpr DirectCode kDirectMultiWrite[] = {
    {1, "the port is not open"},
    {2, "the channel is polling"},
    {3, "data block not 0 to 255"},
    {4, "area type not 1 to 10"},
    {5, "start below 0 or count not above 0"},
    {6, "the value buffer is too small or missing"},
};

constexpr DirectFamily kFamilies[] = {
    {10000, "RK512_DirectReadData", "direct read", kDirectRead},
    {20000, "RK512_DirectWriteData", "direct write", kDirectWrite},
    {30000, "RK512_DirectMultiReadData", "direct multi read", kDirectMultiRead},
    {40000, "RK512_DirectMultiWriteData", "direct multi write", kDirectMultiWrite},
};

constexpr PlainCode kPlain[] = {
    {0, "no error"},
    {-1, "the call was refused (bad channel number, bad argument, or no such item)"},
    {2, "item: its read failed on the link (the channel's LastErrorCode tells why)"},
    {3, "item: its write failed on the link; it goes out again in the next cycle"},
    {kOpenFailed, "open: the port did not open (RK512_GetPortErrorText tells why)"},
    {6002, "read pass: a word-area read answer held an odd number of data bytes"},
};

constexpr PlcErrorNumber kPlc[] = {
    {0x0A, "data block missing"},
    {0x0C, "address out of range"},
    {0x10, "unknown area"},
    {0x16, "unknown command"},
    {0x2A, "coordination flag still set"},
    {0x34, "wrong length"},
    {0x36, "sequence error"},
};

// Error numbers of an Ethernet CP's FETCH/WRITE acknowledgement. None is an RK 512
// number, so both share the PLC's family (500 + n) and one text table.
constexpr PlcErrorNumber kCp[] = {
    {0x01, "on an Ethernet CP: the area cannot be read or written"},
    {0x02, "on an Ethernet CP: the block does not exist"},
    {0x03, "on an Ethernet CP: the block is too short for the request"},
    {0xFF, "on an Ethernet CP: error of unknown cause"},
};

std::string Number(int32_t v)
{
    return std::to_string(v);
}

std::string PlcText(int32_t n)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(n & 0xFF));
    std::string s = "the PLC reported error number " + Number(n) + " (" + hex;
    for (const auto &p : kPlc)
        if (p.number == n)
            s += std::string(": ") + p.meaning;
    for (const auto &p : kCp)
        if (p.number == n)
            s += std::string(": ") + p.meaning;
    return s + ")";
}

// c: the attempt code of a read (write = false) or write transaction.
std::string AttemptText(int32_t c, bool write)
{
    if (c >= 501 && c <= 755)
        return PlcText(c - 500);
    for (const auto &a : kAttempt)
        if ((write ? a.write : a.read) == c && c != 0)
            return a.meaning;
    return "unknown attempt code " + Number(c);
}

std::string TransactionText(int32_t code)
{
    if (code > 2000 && code < 3000)
        return "read telegram (FETCH): " + AttemptText(code - 2000, false);
    if (code > 3000 && code < 4000)
        return "write telegram (SEND): " + AttemptText(code - 3000, true);
    return {};
}

} // namespace

std::span<const AttemptCode> AttemptCodes()
{
    return kAttempt;
}

std::span<const DirectFamily> DirectFamilies()
{
    return kFamilies;
}

std::span<const PlainCode> PlainCodes()
{
    return kPlain;
}

std::span<const PlcErrorNumber> PlcErrorNumbers()
{
    return kPlc;
}

std::span<const PlcErrorNumber> CpErrorNumbers()
{
    return kCp;
}

std::string ErrorText(int32_t code)
{
    for (const auto &p : kPlain)
        if (p.code == code)
            return p.meaning;
    std::string t = TransactionText(code);
    if (!t.empty())
        return t;
    for (const auto &f : kFamilies) {
        if (code <= f.base || code >= f.base + 10000)
            continue;
        const int32_t d = code - f.base;
        std::string detail = TransactionText(d);
        for (const auto &c : f.codes)
            if (c.detail == d)
                detail = c.meaning;
        if (detail.empty())
            detail = "unknown code " + Number(d);
        return std::string(f.what) + ": " + detail;
    }
    return "unknown code " + Number(code);
}

} // namespace sondrik
