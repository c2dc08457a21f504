// Direct reads and writes: one blocking transaction each on an open, non-polled channel.
#include "protocol/direct_data.h"

#include "platform/ticks.h"
#include "protocol/framing.h"
#include "channel/jobs.h"
#include "protocol/link.h"
#include "protocol/serving.h"

namespace sondrik {

namespace {

// Value width in bytes: 1 for the byte areas, 2 for every word operand.
int32_t ValueWidth(int32_t type)
{
    return (type >= 1 && type <= 3) ? 1 : 2;
}

constexpr int32_t kPortClosed = 1;

// Runs the checks and the operation's own steps under ItemLock and reports the result in
// the channel: base + d on failure (and one more error counted), 0 on success.
template <typename Checks, typename Steps>
int32_t DirectFrame(TV5EV512 &ch, int32_t base, Checks &&checks, Steps &&steps)
{
    const uint32_t t0 = TickCount();
    int32_t d = checks();
    const ReportsAfter reports(ch); // jobs of the PLC served meanwhile, once the lock is free
    if (d == 0) {
        std::unique_lock<std::shared_mutex> g(ch.ItemLock);
        d = steps();
    }
    if (d == kBrokenOff) {
        // The client closed the port while the call ran: reported as a closed port, not
        // counted as a failure of the link.
        ch.ErrorCode = base + kPortClosed;
    } else if (d != 0) {
        ch.ErrorCode = base + d;
        ++ch.ErrorCount;
    } else {
        ch.ErrorCode = 0;
    }
    ch.ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    return ch.ErrorCode;
}

int32_t CommonChecks(TV5EV512 &ch, int32_t type, int32_t db)
{
    if (!ch.LineOpen())
        return kPortClosed;
    if (ch.IsPolling())
        return 2;
    if (type < 0 || type > 10)
        return 3;
    if (db < 0 || db > 255)
        return 4;
    return 0;
}

int32_t ValueAt(const Bytes &data, int32_t i, int32_t width)
{
    if (width == 2)
        return BytesToWord(data.substr(static_cast<size_t>(2 * i), 2));
    return data[static_cast<size_t>(i)];
}

Bytes Encode(int32_t value, int32_t width)
{
    return width == 2 ? WordToBytes(value) : ByteToBytes(static_cast<uint8_t>(value & 0xFF));
}

// A null value pointer: no room for the result, refused before anything is sent.
constexpr int32_t kNoRoom = 7;

} // namespace

int32_t DirectReadData(TV5EV512 &ch, int32_t type, int32_t db, int32_t address, int32_t *value)
{
    return DirectFrame(
        ch, 10000, [&] { return CommonChecks(ch, type, db); },
        [&]() -> int32_t {
            if (!value)
                return kNoRoom;
            const int32_t w = ValueWidth(type);
            ch.ReadActivity = true;
            PrepareRead(ch, type);
            Bytes data;
            const int32_t r = ReadJob(ch, type, db, address, address, data);
            ch.ReadActivity = false;
            if (r != 0)
                return r;
            if (data.size() != static_cast<size_t>(w))
                return 5;
            *value = ValueAt(data, 0, w);
            return 0;
        });
}

int32_t DirectWriteData(TV5EV512 &ch, int32_t type, int32_t db, int32_t address, int32_t value)
{
    return DirectFrame(
        ch, 20000, [&] { return CommonChecks(ch, type, db); },
        [&]() -> int32_t {
            ch.WriteActivity = true;
            const int32_t r = WriteJob(ch, type, db, address, address, Encode(value, ValueWidth(type)));
            ch.WriteActivity = false;
            return r;
        });
}

int32_t DirectMultiReadData(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t count, int32_t *values,
                            int32_t sizeInBytes)
{
    return DirectFrame(
        ch, 30000, [&] { return CommonChecks(ch, type, db); },
        [&]() -> int32_t {
            if (start < 0 || count <= 0)
                return 5;
            if (!values)
                return kNoRoom;
            const int32_t w = ValueWidth(type);
            PrepareRead(ch, type);
            Bytes data;
            const int32_t r = ReadJob(ch, type, db, start, start + count - 1, data);
            if (r != 0)
                return r;
            if (data.size() != static_cast<size_t>(count) * static_cast<size_t>(w))
                return 6;
            if (sizeInBytes / 4 < count)
                return 7;
            for (int32_t i = 0; i < count; ++i)
                values[i] = ValueAt(data, i, w);
            return 0;
        });
}

int32_t DirectMultiWriteData(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t count,
                             const int32_t *values, int32_t sizeInBytes, bool dataBlocks)
{
    return DirectFrame(
        ch, 40000,
        [&]() -> int32_t {
            if (!ch.LineOpen())
                return kPortClosed;
            if (ch.IsPolling())
                return 2;
            if (db < 0 || db > 255)
                return 3;
            if (type < (dataBlocks ? 0 : 1) || type > 10)
                return 4;
            return 0;
        },
        [&]() -> int32_t {
            if (start < 0 || count <= 0)
                return 5;
            if (!values || sizeInBytes / 4 < count)
                return 6;
            const int32_t w = ValueWidth(type);
            Bytes payload;
            for (int32_t i = 0; i < count; ++i)
                payload += Encode(values[i], w);
            return WriteJob(ch, type, db, start, start + count - 1, payload);
        });
}

} // namespace sondrik
