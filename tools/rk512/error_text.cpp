#include "error_text.h"

namespace rk512cli {

namespace {

// Meaning of a link-procedure attempt code (the read and write columns).
std::string AttemptText(int c)
{
    if (c >= 500)
        return "the PLC reported error number " + std::to_string(c - 500);
    switch (c) {
    case 1: case 101: return "sending the final DLE failed";
    case 2: case 121: return "block check character of the reaction telegram wrong";
    case 3: case 103: return "sending the DLE that answers the partner's STX failed";
    case 4: case 104: return "the answer to the request was neither DLE nor NAK";
    case 5: case 105: return "sending the request telegram failed";
    case 6: case 106: return "the answer to STX was not a single DLE";
    case 7: case 107: return "sending STX failed";
    case 8: case 108: return "invalid area, range or address (nothing sent)";
    case 9: case 109: return "a byte other than STX or NAK came instead of the reaction's STX";
    case 18: return "the read answer did not hold exactly the requested number of data bytes";
    case 22: case 123: return "the reaction telegram is too short";
    case 23: case 124: return "no complete reaction telegram within the time-out";
    case 102: return "the write reaction holds fewer than 4 bytes";
    case 41: case 141: return "no answer to the request within the time-out";
    case 42: case 142: return "the partner answered the request with NAK";
    case 61: case 161: return "no DLE after STX within the time-out";
    case 91: case 191: return "no STX of the reaction telegram within the time-out";
    case 92: case 192: return "NAK instead of the reaction's STX";
    default: return "unknown code " + std::to_string(c);
    }
}

std::string TransactionText(int code)
{
    if (code >= 3000 && code < 4000)
        return "write telegram failed: " + AttemptText(code - 3000);
    if (code >= 2000 && code < 3000)
        return "read telegram failed: " + AttemptText(code - 2000);
    return "unknown code " + std::to_string(code);
}

std::string DirectText(int d, bool multiWrite, bool multi)
{
    if (d >= 2000)
        return TransactionText(d);
    switch (d) {
    case 1: return "the port is not open";
    case 2: return "the channel is polling";
    case 3: return multiWrite ? "data block not 0..255" : "area type not 0..10";
    case 4: return multiWrite ? "area type not 1..10" : "data block not 0..255";
    case 5: return multi ? "start below 0 or count not above 0" : "the answer was not exactly one value wide";
    case 6: return multiWrite ? "value buffer too small" : "answer length not count x value width";
    case 7: return "value buffer too small";
    default: return "unknown code " + std::to_string(d);
    }
}

} // namespace

std::string DescribeError(int code)
{
    if (code == 0)
        return "no error";
    if (code == 6002)
        return "a word-area read answer held an odd number of data bytes";
    if (code >= 40000)
        return "direct multi write: " + DirectText(code - 40000, true, true);
    if (code >= 30000)
        return "direct multi read: " + DirectText(code - 30000, false, true);
    if (code >= 20000)
        return "direct write: " + DirectText(code - 20000, false, false);
    if (code >= 10000)
        return "direct read: " + DirectText(code - 10000, false, false);
    return TransactionText(code);
}

} // namespace rk512cli
