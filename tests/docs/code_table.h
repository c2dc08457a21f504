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
