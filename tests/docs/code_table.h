#pragma once
// docs/error-codes.md as the library's own code table makes it.
#include "protocol/error_codes.h"

#include <cstdio>
#include <string>

namespace docs {

inline std::string CodeTableMarkdown()
{
    using namespace sondrik;
    std::string md =
        "# Error codes\n\n"
        "Generated from the library's own code table (`sondrik/protocol/error_codes.cpp`); the\n"
        "test `docs_reference` fails when the two differ. `RK512_ErrorText` gives the same\n"
        "sentences, composite codes taken apart.\n\n"
        "## Codes of their own\n\n| Code | Meaning |\n|---|---|\n";
    for (const auto &p : PlainCodes())
        md += "| " + std::to_string(p.code) + " | " + p.meaning + " |\n";
    md += "\n## Attempt codes of a telegram\n\n"
          "A read telegram (FETCH) reports 2000 + the code of the read column in the channel's\n"
          "`ErrorCode` and `LastErrorCode`, a write telegram (SEND) 3000 + the code of the write\n"
          "column. An item's `Error` is 2500 + n or 3500 + n when the PLC reported n.\n\n"
          "| Read | Write | Meaning |\n|---|---|---|\n";
    auto cell = [](int32_t c) { return c ? std::to_string(c) : std::string("-"); };
    for (const auto &a : AttemptCodes())
        md += "| " + cell(a.read) + " | " + cell(a.write) + " | " + a.meaning + " |\n";
    md += "| 500 + n | 500 + n | the PLC reported error number n (1 to 255) in its reaction telegram |\n";
    md += "\n## Error numbers of the PLC\n\n| n | Meaning |\n|---|---|\n";
    for (const auto &p : PlcErrorNumbers()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(p.number));
        md += std::string("| ") + hex + " (" + std::to_string(p.number) + ") | " + p.meaning + " |\n";
    }
    md += "\n## On a channel to an Ethernet CP (FETCH/WRITE)\n\n"
          "A channel whose device is `s5tcp://` or `s5iso://` reports its jobs in the same codes:\n"
          "a read job (FETCH) 2000 + c, a write job (WRITE) 3000 + c, with these attempt codes.\n"
          "After the last attempt the connections are made anew after TimeReset; a failed\n"
          "connection at `RK512_OpenComm` gives 1001 and `RK512_GetPortErrorText` says why.\n\n"
          "| Read | Write | On a CP |\n|---|---|---|\n"
          "| 5 | 105 | the connection could not be made, or the request could not be sent |\n"
          "| 8 | 108 | the area or range cannot be expressed in the request header (nothing was sent) |\n"
          "| 23 | 124 | the answer stopped short: silence for the time-out, or the CP closed the connection |\n"
          "| 24 | 125 | the answer is no acknowledgement of this request |\n"
          "| 41 | 141 | no answer within the time-out, or the CP closed the connection without one |\n"
          "| 500 + n | 500 + n | the CP acknowledged with error number n (the job is not repeated) |\n";
    md += "\n### Error numbers of a CP's acknowledgement\n\n| n | Meaning |\n|---|---|\n";
    for (const auto &p : CpErrorNumbers()) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(p.number));
        md += std::string("| ") + hex + " (" + std::to_string(p.number) + ") | " + p.meaning + " |\n";
    }
    md += "\n## Direct functions\n\n"
          "Each adds its code d to its base; d is one of the codes below, or the read (2000 + c)\n"
          "or write (3000 + c) telegram's code: 12061 is a direct read whose telegram got no DLE\n"
          "after STX, 12504 one the PLC refused with error number 4.\n";
    for (const auto &f : DirectFamilies()) {
        md += "\n### " + std::to_string(f.base) + " + d: `" + f.function + "`\n\n| d | Meaning |\n|---|---|\n";
        for (const auto &c : f.codes)
            md += "| " + std::to_string(c.detail) + " | " + c.meaning + " |\n";
    }
    return md;
}

} // namespace docs
