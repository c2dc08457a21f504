// Fuzz target: the S5 operand notation. Any text either parses to an operand that formats
// back to a text parsing to the same operand, or is refused with a defined code and the
// out values left alone.
#include "sondrik.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size); // stops at an embedded NUL
    short type = -7, db = -7, address = -7;
    const int code = RK512_ParseOperand(text.c_str(), &type, &db, &address);
    if (code < RK512_OPERAND_OK || code > RK512_OPERAND_RANGE)
        abort();
    if (code != RK512_OPERAND_OK) {
        if (type != -7 || db != -7 || address != -7)
            abort(); // a refusal must leave the out values alone
        return 0;
    }
    char buffer[64];
    const int length = RK512_FormatOperand(type, db, address, buffer, sizeof buffer);
    if (length <= 0 || length >= static_cast<int>(sizeof buffer))
        abort();
    short type2 = 0, db2 = 0, address2 = 0;
    if (RK512_ParseOperand(buffer, &type2, &db2, &address2) != RK512_OPERAND_OK)
        abort();
    if (type2 != type || db2 != db || address2 != address)
        abort();
    // Short buffers: always NUL-terminated, the same length reported.
    for (int n = 0; n <= length; ++n) {
        char small[64];
        if (RK512_FormatOperand(type, db, address, small, n) != length)
            abort();
        if (n > 0 && std::string(small) != std::string(buffer, static_cast<size_t>(n - 1)))
            abort();
    }
    return 0;
}
