#pragma once
// The one table of every code the library reports, and the English sentence for a code.
// Composite codes are taken apart: a direct function's code holds the transaction's code,
// which holds the attempt code of the link procedure or the PLC's error number.
#include <cstdint>
#include <span>
#include <string>

namespace sondrik {

// The channel's ErrorCode after RK512_OpenComm could not open the port
// (RK512_GetPortErrorText tells why).
constexpr int32_t kOpenFailed = 1001;

// One attempt code of the link procedure: its value for a read (FETCH) and for a write
// (SEND), 0 where the column has none.
struct AttemptCode {
    int32_t read;
    int32_t write;
    const char *meaning;
};

// A code a direct function adds to its base (10000, 20000, 30000, 40000).
struct DirectCode {
    int32_t detail;
    const char *meaning;
};

struct DirectFamily {
    int32_t base;
    const char *function; // the export's name
    const char *what;     // "direct read", ...
    std::span<const DirectCode> codes;
};

// The codes that stand on their own (0, -1, an item's 2 and 3, a failed open's 1001, the
// read pass's 6002).
struct PlainCode {
    int32_t code;
    const char *meaning;
};

// RK 512 error numbers a PLC reports in byte 4 of its reaction telegram.
struct PlcErrorNumber {
    int32_t number;
    const char *meaning;
};

std::span<const AttemptCode> AttemptCodes();
std::span<const DirectFamily> DirectFamilies();
std::span<const PlainCode> PlainCodes();
std::span<const PlcErrorNumber> PlcErrorNumbers();
// Error numbers of an Ethernet CP's FETCH/WRITE acknowledgement (reported as 500 + n too).
std::span<const PlcErrorNumber> CpErrorNumbers();

// The English meaning of any code the library returns; "unknown code N" for others.
std::string ErrorText(int32_t code);

} // namespace sondrik
