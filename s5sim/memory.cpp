#include "s5sim/memory.h"

#include "s5sim/error_numbers.h"

namespace s5sim::detail {

Memory::Memory()
{
    for (int i = 1; i < kAreaSize; ++i)
        dbExists[i] = dxExists[i] = true;
}

uint8_t *Memory::bytePtr(Area area, int address)
{
    if (!Valid(address))
        return nullptr;
    switch (area) {
    case Area::E: return &e[address];
    case Area::A: return &a[address];
    case Area::M: return &m[address];
    case Area::PE: return &pe[address];
    case Area::PA: return &pa[address];
    default: return nullptr;
    }
}

uint16_t *Memory::wordPtr(Area area, int block, int index)
{
    if (area == Area::DB)
        return Valid(block) && index >= 0 && index < kBlockWords ? &db[block][index] : nullptr;
    if (!Valid(index))
        return nullptr;
    switch (area) {
    case Area::T: return &t[index];
    case Area::Z: return &z[index];
    default: return nullptr;
    }
}

Outcome Memory::execute(const std::vector<uint8_t> &d, bool apply)
{
    Outcome o;
    if (d.size() < 10 || d[0] != 0x00 || d[1] != 0x00 || (d[2] != 'E' && d[2] != 'A')) {
        o.error = kErrUnknownCommand;
        return o;
    }
    const bool fetch = d[2] == 'E';
    const char area = static_cast<char>(d[3]);
    const int block = d[4];
    const int start = d[5];
    const int length = (d[6] << 8) | d[7];
    const size_t payloadSize = d.size() - 10;

    uint16_t *words = nullptr;
    uint8_t *bytes = nullptr;
    switch (area) {
    case 'D':
        if (!dbExists[block]) {
            o.error = kErrBlockMissing;
            return o;
        }
        words = db[block].data();
        break;
    case 'T': words = t.data(); break;
    case 'Z': words = z.data(); break;
    case 'E': bytes = e.data(); break;
    case 'A': bytes = a.data(); break;
    case 'M': bytes = m.data(); break;
    case 'P': bytes = fetch ? pe.data() : pa.data(); break;
    default: o.error = kErrUnknownArea; return o;
    }
    if (length == 0 || start + length > (area == 'D' ? kBlockWords : kAreaSize)) {
        o.error = kErrOutOfRange;
        return o;
    }
    const size_t size = static_cast<size_t>(length) * (words ? 2 : 1);
    if (payloadSize != (fetch ? 0 : size)) {
        o.error = kErrWrongLength;
        return o;
    }
    if (fetch) {
        for (int i = start; i < start + length; ++i) {
            if (words) {
                o.data.push_back(static_cast<uint8_t>(words[i] >> 8));
                o.data.push_back(static_cast<uint8_t>(words[i] & 0xFF));
            } else {
                o.data.push_back(bytes[i]);
            }
        }
    } else if (apply) {
        const uint8_t *p = d.data() + 10;
        for (int i = start; i < start + length; ++i) {
            if (words) {
                words[i] = static_cast<uint16_t>((p[0] << 8) | p[1]);
                p += 2;
            } else {
                bytes[i] = *p++;
            }
        }
    }
    return o;
}

std::vector<uint8_t> Memory::blockBytes(int block, int start, int words) const
{
    std::vector<uint8_t> out;
    if (!Valid(block))
        return out;
    for (int i = start; i < start + words && i < kBlockWords; ++i) {
        if (i < 0)
            continue;
        out.push_back(static_cast<uint8_t>(db[block][i] >> 8));
        out.push_back(static_cast<uint8_t>(db[block][i] & 0xFF));
    }
    return out;
}

void Memory::storeBlockBytes(int block, int start, const std::vector<uint8_t> &bytes)
{
    if (!Valid(block))
        return;
    for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const int i = start + static_cast<int>(k / 2);
        if (i >= 0 && i < kBlockWords)
            db[block][i] = static_cast<uint16_t>((bytes[k] << 8) | bytes[k + 1]);
    }
}

} // namespace s5sim::detail
