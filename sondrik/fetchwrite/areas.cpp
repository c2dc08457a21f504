#include "fetchwrite/areas.h"

namespace sondrik::fetchwrite {

bool RequestFor(uint8_t op, int32_t type, int32_t db, int32_t start, int32_t end, Request &out)
{
    // ORG id per area type, and whether the type's operands are words addressed by byte.
    static constexpr uint8_t kOrg[] = {kOrgDB, kOrgEB, kOrgAB, kOrgMB, kOrgTB, kOrgZB,
                                       kOrgEB, kOrgAB, kOrgMB, kOrgPB, kOrgPB};
    if (type < 0 || type > 10 || start < 0 || start > 0xFFFF || end < start)
        return false;
    const int64_t n = int64_t{end} - start + 1;
    const bool byteWords = type >= 6;
    const int64_t units = byteWords ? 2 * n : n;
    Request r;
    r.op = op;
    r.org = kOrg[type];
    r.start = static_cast<uint16_t>(start);
    if (type == 0) {
        if (db < 0 || db > 255)
            return false;
        r.block = static_cast<uint8_t>(db);
    }
    const int64_t bytes = CountsWords(r.org) ? 2 * units : units;
    if (units < 1 || bytes > static_cast<int64_t>(kMaxJobBytes))
        return false;
    r.length = static_cast<uint16_t>(units);
    out = r;
    return true;
}

} // namespace sondrik::fetchwrite
