#include "fetchwrite/codec.h"

#include <algorithm>
#include <cstdio>

namespace sondrik::fetchwrite {

namespace {

constexpr uint8_t kBlockOpCode = 0x01;
constexpr uint8_t kBlockOrg = 0x03;
constexpr uint8_t kBlockAck = 0x0F;
constexpr uint8_t kBlockEmpty = 0xFF;

// COTP TPDU codes (high nibble of the second byte).
constexpr uint8_t kCotpCR = 0xE0;
constexpr uint8_t kCotpCC = 0xD0;
constexpr uint8_t kCotpDR = 0x80;
constexpr uint8_t kCotpDT = 0xF0;
constexpr uint8_t kCotpEot = 0x80;
constexpr uint8_t kParamTpduSize = 0xC0;
constexpr uint8_t kParamCalling = 0xC1;
constexpr uint8_t kParamCalled = 0xC2;

} // namespace

bool KnownOrg(uint8_t org)
{
    return (org >= kOrgDB && org <= kOrgDX) || org == kOrgDE || org == kOrgQB;
}

bool CountsWords(uint8_t org)
{
    switch (org) {
    case kOrgDB:
    case kOrgZB:
    case kOrgTB:
    case kOrgBS:
    case kOrgAS:
    case kOrgDX:
    case kOrgDE:
        return true;
    default:
        return false;
    }
}

std::string OrgName(uint8_t org)
{
    static const char *const names[] = {"?", "DB", "MB", "EB", "AB", "PB", "ZB", "TB", "BS", "AS", "DX"};
    if (org >= kOrgDB && org <= kOrgDX)
        return names[org];
    if (org == kOrgDE)
        return "DE";
    if (org == kOrgQB)
        return "QB";
    char text[16];
    std::snprintf(text, sizeof text, "ORG 0x%02X", static_cast<unsigned>(org));
    return text;
}

size_t DataBytes(const Request &r)
{
    return CountsWords(r.org) ? 2u * r.length : r.length;
}

Bytes BuildRequest(const Request &r, const Bytes &data)
{
    Bytes out{'S', '5', static_cast<uint8_t>(kHeaderSize),
              kBlockOpCode, 0x03, r.op,
              kBlockOrg, 0x08, r.org, r.block,
              static_cast<uint8_t>(r.start >> 8), static_cast<uint8_t>(r.start & 0xFF),
              static_cast<uint8_t>(r.length >> 8), static_cast<uint8_t>(r.length & 0xFF),
              kBlockEmpty, 0x02};
    out += data;
    return out;
}

bool ParseAck(const uint8_t *h, Ack &out)
{
    if (h[0] != 'S' || h[1] != '5' || h[2] != kHeaderSize || h[3] != kBlockOpCode || h[4] != 0x03)
        return false;
    if (h[6] != kBlockAck || h[7] != 0x03 || h[9] != kBlockEmpty || h[10] != 0x07)
        return false;
    if (h[5] != kOpFetchAck && h[5] != kOpWriteAck)
        return false;
    out.op = h[5];
    out.error = h[8];
    return true;
}

Bytes BuildAck(uint8_t op, uint8_t error)
{
    return Bytes{'S', '5', static_cast<uint8_t>(kHeaderSize), kBlockOpCode, 0x03, op, kBlockAck, 0x03, error,
                 kBlockEmpty, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
}

Bytes Tpkt(const Bytes &tpdu)
{
    const size_t n = tpdu.size() + kTpktHeader;
    Bytes out{0x03, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
    out += tpdu;
    return out;
}

size_t TpktLength(const uint8_t *h)
{
    if (h[0] != 0x03 || h[1] != 0x00)
        return 0;
    const size_t n = (size_t{h[2]} << 8) | h[3];
    return n < kTpktHeader + 2 ? 0 : n; // at least LI and the TPDU code
}

Bytes ConnectRequest(uint16_t sourceRef, const Bytes &localTsap, const Bytes &remoteTsap)
{
    Bytes body{kCotpCR, 0x00, 0x00, static_cast<uint8_t>(sourceRef >> 8), static_cast<uint8_t>(sourceRef & 0xFF),
               0x00, kParamTpduSize, 0x01, kTpduSizeCode};
    body += Bytes{kParamCalling, static_cast<uint8_t>(localTsap.size())} + localTsap;
    body += Bytes{kParamCalled, static_cast<uint8_t>(remoteTsap.size())} + remoteTsap;
    Bytes tpdu{static_cast<uint8_t>(body.size())};
    tpdu += body;
    return Tpkt(tpdu);
}

Bytes DataTpkts(const Bytes &payload, size_t tpduSize)
{
    const size_t room = std::max<size_t>(tpduSize, 16) - 3; // LI, code, EOT/number
    Bytes out;
    size_t at = 0;
    do {
        const size_t n = std::min(room, payload.size() - at);
        const bool last = at + n == payload.size();
        Bytes tpdu{0x02, kCotpDT, static_cast<uint8_t>(last ? kCotpEot : 0x00)};
        tpdu.append(payload, at, n);
        out += Tpkt(tpdu);
        at += n;
    } while (at < payload.size());
    return out;
}

Tpdu ParseTpdu(const uint8_t *p, size_t n)
{
    Tpdu t;
    if (n < 2 || size_t{p[0]} + 1 > n || p[0] < 1)
        return t;
    const size_t headerEnd = size_t{p[0]} + 1;
    const uint8_t code = p[1] & 0xF0;
    if (code == kCotpDT) {
        if (p[0] < 2)
            return t;
        t.kind = Tpdu::Kind::Data;
        t.last = (p[2] & kCotpEot) != 0;
        t.data.assign(p + headerEnd, n - headerEnd);
        return t;
    }
    if (code == kCotpDR) {
        t.kind = Tpdu::Kind::Disconnect;
        return t;
    }
    if (code != kCotpCC) {
        t.kind = Tpdu::Kind::Other;
        return t;
    }
    if (headerEnd < 7)
        return t;
    for (size_t at = 7; at + 2 <= headerEnd;) {
        const uint8_t param = p[at];
        const size_t len = p[at + 1];
        if (at + 2 + len > headerEnd)
            return t; // a parameter that runs past the header: malformed
        if (param == kParamTpduSize && len == 1 && p[at + 2] >= 0x07 && p[at + 2] <= 0x0D)
            t.tpduSize = size_t{1} << p[at + 2];
        at += 2 + len;
    }
    t.kind = Tpdu::Kind::ConnectConfirm;
    return t;
}

} // namespace sondrik::fetchwrite
