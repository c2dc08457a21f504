#include "protocol/framing.h"

namespace sondrik {

uint8_t AreaLetter(int32_t type)
{
    static constexpr uint8_t letters[] = {'D', 'E', 'A', 'M', 'T', 'Z', 'E', 'A', 'M', 'P', 'P'};
    return (type >= 0 && type <= 10) ? letters[type] : 0;
}

int32_t ExpectedLength(int32_t type, int32_t start, int32_t end)
{
    const int64_t n = static_cast<int64_t>(end) - start + 1;
    if (type == 0 || (type >= 4 && type <= 10))
        return n > 0 ? static_cast<int32_t>(2 * n) : 0;
    if (type >= 1 && type <= 3)
        return n > 0 ? static_cast<int32_t>(n) : 0;
    return 0;
}

int32_t HeaderLength(int32_t type, int32_t start, int32_t end)
{
    const int32_t n = end - start + 1;
    return (type >= 6 && type <= 10) ? 2 * n : n;
}

bool RequestFits(int32_t type, int32_t db, int32_t start, int32_t end)
{
    if (ExpectedLength(type, start, end) <= 0)
        return false;
    // Only the start, the block and the length travel in the header: a range may run
    // past operand 255 as long as its start and its length fit 8 bits.
    if (start < 0 || start > 255)
        return false;
    const int32_t len = HeaderLength(type, start, end);
    if (len < 1 || len > 255)
        return false;
    return type != 0 || (db >= 0 && db <= 255);
}

Bytes DoubleDle(const Bytes &in)
{
    Bytes out;
    out.reserve(in.size() + 4);
    for (uint8_t b : in) {
        out.push_back(b);
        if (b == DLE)
            out.push_back(DLE);
    }
    return out;
}

Bytes UndoubleDle(const Bytes &in)
{
    Bytes out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == DLE && i + 1 < in.size() && in[i + 1] == DLE)
            ++i;
    }
    return out;
}

uint8_t ComputeBcc(const Bytes &in)
{
    uint8_t bcc = 0;
    for (uint8_t b : in)
        bcc ^= b;
    return bcc;
}

Bytes ByteToBytes(uint8_t value)
{
    Bytes out(1, value);
    if (value == DLE)
        out.push_back(DLE);
    return out;
}

Bytes WordToBytes(int32_t value)
{
    Bytes out = ByteToBytes(static_cast<uint8_t>((value & 0xFF00) >> 8));
    out += ByteToBytes(static_cast<uint8_t>(value & 0xFF));
    return out;
}

int32_t BytesToWord(const Bytes &in)
{
    if (in.size() != 2)
        return -1;
    return in[0] * 256 + in[1];
}

namespace {

// Doubled header, payload as given, DLE ETX and the block check.
Bytes Framed(bool blockCheck, const Bytes &header, const Bytes &payload)
{
    Bytes t = DoubleDle(header);
    t += payload;
    t.push_back(DLE);
    t.push_back(ETX);
    if (blockCheck)
        t.push_back(ComputeBcc(t));
    return t;
}

} // namespace

Bytes BuildTelegram(bool blockCheck, bool write, const RequestAddress &a, const Bytes &payload, uint8_t cpuNumber,
                    uint8_t coordinationBit, uint8_t coordinationByte)
{
    const Bytes header = {0x00,
                          0x00,
                          static_cast<uint8_t>(write ? 'A' : 'E'),
                          AreaLetter(a.type),
                          static_cast<uint8_t>(a.db & 0xFF),
                          static_cast<uint8_t>(a.start & 0xFF),
                          0x00,
                          static_cast<uint8_t>(HeaderLength(a.type, a.start, a.end) & 0xFF),
                          coordinationByte,
                          static_cast<uint8_t>((cpuNumber << 4) | (coordinationBit & 0x0F))};
    return Framed(blockCheck, header, payload);
}

Bytes BuildContinuation(bool blockCheck, bool write, int32_t type, const Bytes &payload)
{
    const Bytes header = {0xFF, 0x00, static_cast<uint8_t>(write ? 'A' : 'E'), AreaLetter(type)};
    return Framed(blockCheck, header, payload);
}

} // namespace sondrik
