#include "channel/jobs.h"

#include "fetchwrite/jobs.h"
#include "protocol/framing.h"
#include "protocol/transactions.h"

namespace sondrik {

int32_t ReadJob(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out)
{
    if (ch.UsesCp)
        return fetchwrite::CpFetch(ch, type, db, start, end, out);
    return Fetch(ch, type, db, start, end, out);
}

int32_t WriteJob(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &payload)
{
    if (ch.UsesCp)
        return fetchwrite::CpSend(ch, type, db, start, end, UndoubleDle(payload));
    return Send(ch, type, db, start, end, payload);
}

void PrepareRead(TV5EV512 &ch, int32_t type)
{
    if (!ch.UsesCp)
        PeripheryPreRead(ch, type);
}

int32_t MostJobOperands(const TV5EV512 &ch, int32_t type, int32_t rk512Most)
{
    if (!ch.UsesCp)
        return rk512Most;
    // 4096 bytes: 2048 words, or 4096 bytes of a byte area.
    const bool byteArea = type >= 1 && type <= 3;
    return static_cast<int32_t>(byteArea ? fetchwrite::kMaxJobBytes : fetchwrite::kMaxJobBytes / 2);
}

} // namespace sondrik
