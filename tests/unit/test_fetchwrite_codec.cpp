// The FETCH/WRITE codec byte for byte. The fields were checked against public sources:
//  - Wireshark's H1 dissector, epan/dissectors/packet-h1.c: 'S' '5' and the header length,
//    the block ids (op-code 0x01, ORG/request 0x03, response 0x0F, empty 0xFF), the op-codes
//    3 write request, 4 write response, 5 read request, 6 read response, the ORG ids (01 DB,
//    02 MB, 03 EB, 04 AB, 05 PB, 06 ZB, 07 TB, 08 BS, 09 AS, 0A DX, 10 DE, 11 QB) and the
//    return codes (00 no error, 02 block does not exist, 03 block too small, FF unknown);
//  - the FETCH/WRITE client of the HslCommunication library (SiemensFetchWriteNet,
//    BuildReadCommand/BuildWriteCommand): the 16 header bytes in order, start and length
//    big-endian, the length in words for DB, counters and timers and in bytes for flags,
//    inputs and outputs, the empty block FF 02; the error number in byte 8 of the answer;
//  - the Gambit Scheme fetchwrite.scm (M. Benelli): the acknowledgement's layout 'S' '5' 16
//    01 03 op 0F 03 error FF 07 and five free bytes;
//  - RFC 1006 (TPKT 03 00 length) and ISO 8073 (COTP CR 0xE0, CC 0xD0, DR 0x80, DT 0xF0
//    with EOT 0x80, parameters C0 TPDU size, C1 calling TSAP, C2 called TSAP).
#include "fetchwrite/address.h"
#include "fetchwrite/areas.h"
#include "fetchwrite/codec.h"

#include <gtest/gtest.h>

using namespace sondrik;
using namespace sondrik::fetchwrite;

namespace {
Bytes B(std::initializer_list<uint8_t> l) { return Bytes(l.begin(), l.end()); }
} // namespace

TEST(FetchWriteCodec, RequestHeaders)
{
    // FETCH DB 10 from DW 5, 3 words.
    EXPECT_EQ(BuildRequest({kOpFetch, kOrgDB, 10, 5, 3}),
              B({'S', '5', 0x10, 0x01, 0x03, 0x05, 0x03, 0x08, 0x01, 0x0A, 0x00, 0x05, 0x00, 0x03, 0xFF, 0x02}));
    // WRITE MB 300..301 (start above 255 in two bytes), the data after the header.
    EXPECT_EQ(BuildRequest({kOpWrite, kOrgMB, 0, 300, 2}, B({0xAB, 0x10})),
              B({'S', '5', 0x10, 0x01, 0x03, 0x03, 0x03, 0x08, 0x02, 0x00, 0x01, 0x2C, 0x00, 0x02, 0xFF, 0x02, 0xAB, 0x10}));
    // FETCH DX 7 DW 0, 2048 words: the CP's largest job.
    EXPECT_EQ(BuildRequest({kOpFetch, kOrgDX, 7, 0, 2048}),
              B({'S', '5', 0x10, 0x01, 0x03, 0x05, 0x03, 0x08, 0x0A, 0x07, 0x00, 0x00, 0x08, 0x00, 0xFF, 0x02}));
}

TEST(FetchWriteCodec, LengthUnitsPerOrg)
{
    struct Case {
        uint8_t org;
        bool words;
        const char *name;
    };
    const Case cases[] = {{kOrgDB, true, "DB"},  {kOrgMB, false, "MB"}, {kOrgEB, false, "EB"}, {kOrgAB, false, "AB"},
                          {kOrgPB, false, "PB"}, {kOrgZB, true, "ZB"},  {kOrgTB, true, "TB"},  {kOrgBS, true, "BS"},
                          {kOrgAS, true, "AS"},  {kOrgDX, true, "DX"},  {kOrgDE, true, "DE"},  {kOrgQB, false, "QB"}};
    for (const auto &c : cases) {
        EXPECT_TRUE(KnownOrg(c.org)) << c.name;
        EXPECT_EQ(CountsWords(c.org), c.words) << c.name;
        EXPECT_EQ(OrgName(c.org), c.name);
        EXPECT_EQ(DataBytes({kOpFetch, c.org, 0, 0, 5}), c.words ? 10u : 5u) << c.name;
    }
    EXPECT_FALSE(KnownOrg(0x00));
    EXPECT_FALSE(KnownOrg(0x0B));
    EXPECT_FALSE(KnownOrg(0x12));
    EXPECT_EQ(OrgName(0x0B), "ORG 0x0B");
}

TEST(FetchWriteCodec, Acknowledgements)
{
    EXPECT_EQ(BuildAck(kOpFetchAck, 0),
              B({'S', '5', 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03, 0x00, 0xFF, 0x07, 0, 0, 0, 0, 0}));
    EXPECT_EQ(BuildAck(kOpWriteAck, kAckNoBlock),
              B({'S', '5', 0x10, 0x01, 0x03, 0x04, 0x0F, 0x03, 0x02, 0xFF, 0x07, 0, 0, 0, 0, 0}));
    for (uint8_t err : {kAckNoError, kAckAreaRefused, kAckNoBlock, kAckBlockTooShort, kAckUnknown}) {
        Ack a;
        ASSERT_TRUE(ParseAck(BuildAck(kOpWriteAck, err).data(), a));
        EXPECT_EQ(a.op, kOpWriteAck);
        EXPECT_EQ(a.error, err);
    }
    // Anything else in a fixed field is no acknowledgement: a request echoed, a wrong
    // header length, a wrong block id, an op-code of a request.
    const size_t fields[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
    for (size_t at : fields) {
        Bytes bad = BuildAck(kOpFetchAck, 0);
        bad[at] ^= 0x40;
        Ack a;
        EXPECT_FALSE(ParseAck(bad.data(), a)) << "byte " << at;
    }
    Ack a;
    EXPECT_FALSE(ParseAck(BuildRequest({kOpFetch, kOrgDB, 1, 0, 1}).data(), a));
}

TEST(FetchWriteCodec, LibraryAreasAsRequests)
{
    struct Case {
        int32_t type, db, start, end;
        uint8_t org, block;
        uint16_t length;
        size_t bytes;
    };
    const Case cases[] = {
        {0, 12, 3, 5, kOrgDB, 12, 3, 6},    // data words
        {1, 0, 4, 4, kOrgEB, 0, 1, 1},      // input byte
        {2, 0, 0, 9, kOrgAB, 0, 10, 10},    // output bytes
        {3, 99, 200, 201, kOrgMB, 0, 2, 2}, // flag bytes: the block number means nothing
        {4, 0, 7, 8, kOrgTB, 0, 2, 4},      // timer words
        {5, 0, 0, 0, kOrgZB, 0, 1, 2},      // counter word
        {6, 0, 4, 5, kOrgEB, 0, 4, 4},      // input words from byte 4: 2 words = 4 bytes
        {7, 0, 2, 2, kOrgAB, 0, 2, 2},      // output word
        {8, 0, 10, 12, kOrgMB, 0, 6, 6},    // flag words
        {9, 0, 128, 128, kOrgPB, 0, 2, 2},  // periphery input word
        {10, 0, 130, 130, kOrgPB, 0, 2, 2}, // periphery output word
        {0, 255, 1000, 3047, kOrgDB, 255, 2048, 4096},
    };
    for (const auto &c : cases) {
        Request r;
        ASSERT_TRUE(RequestFor(kOpFetch, c.type, c.db, c.start, c.end, r)) << c.type;
        EXPECT_EQ(r.org, c.org) << c.type;
        EXPECT_EQ(r.block, c.block) << c.type;
        EXPECT_EQ(r.start, c.start) << c.type;
        EXPECT_EQ(r.length, c.length) << c.type;
        EXPECT_EQ(DataBytes(r), c.bytes) << c.type;
    }
    Request r;
    EXPECT_FALSE(RequestFor(kOpFetch, 0, 256, 0, 0, r));      // DB number is 8 bits
    EXPECT_FALSE(RequestFor(kOpFetch, 0, 1, 0, 2048, r));     // 2049 words: past the CP's job
    EXPECT_FALSE(RequestFor(kOpFetch, 0, 1, 65536, 65536, r)); // start is 16 bits
    EXPECT_FALSE(RequestFor(kOpFetch, 11, 0, 0, 0, r));
    EXPECT_FALSE(RequestFor(kOpFetch, 1, 0, 5, 4, r));
    EXPECT_FALSE(RequestFor(kOpFetch, -1, 0, 0, 0, r));
}

TEST(FetchWriteCodec, IsoOnTcpFraming)
{
    EXPECT_EQ(ConnectRequest(0x0001, B({0x01, 0x00}), B({0x01, 0x02})),
              B({0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01,
                 0x00, 0xC2, 0x02, 0x01, 0x02}));
    // One DT TPDU with EOT for a short request.
    const Bytes req = BuildRequest({kOpFetch, kOrgDB, 1, 0, 1});
    EXPECT_EQ(DataTpkts(req), B({0x03, 0x00, 0x00, 0x17, 0x02, 0xF0, 0x80}) + req);
    // A long one cut at the TPDU size, EOT on the last piece only.
    const Bytes big(300, 0x5A);
    const Bytes framed = DataTpkts(big, 128);
    size_t at = 0, pieces = 0;
    Bytes back;
    bool sawLast = false;
    while (at < framed.size()) {
        const size_t len = TpktLength(framed.data() + at);
        ASSERT_GE(len, 7u);
        ASSERT_LE(len - 4, 128u);
        const Tpdu t = ParseTpdu(framed.data() + at + 4, len - 4);
        ASSERT_EQ(t.kind, Tpdu::Kind::Data);
        EXPECT_FALSE(sawLast);
        sawLast = t.last;
        back += t.data;
        at += len;
        ++pieces;
    }
    EXPECT_TRUE(sawLast);
    EXPECT_EQ(back, big);
    EXPECT_EQ(pieces, 3u);

    // A CP's connection confirm names the TPDU size; a disconnect request refuses.
    const Bytes cc = B({0x11, 0xD0, 0x00, 0x01, 0x44, 0x31, 0x00, 0xC0, 0x01, 0x0B, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02});
    const Tpdu t = ParseTpdu(cc.data(), cc.size());
    EXPECT_EQ(t.kind, Tpdu::Kind::ConnectConfirm);
    EXPECT_EQ(t.tpduSize, 2048u);
    const Bytes dr = B({0x06, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00});
    EXPECT_EQ(ParseTpdu(dr.data(), dr.size()).kind, Tpdu::Kind::Disconnect);
    const Bytes junk = B({0x20, 0xD0, 0x00});
    EXPECT_EQ(ParseTpdu(junk.data(), junk.size()).kind, Tpdu::Kind::Malformed);
    EXPECT_EQ(TpktLength(B({0x04, 0x00, 0x00, 0x10}).data()), 0u);
}

TEST(FetchWriteCodec, DeviceNames)
{
    struct Good {
        const char *name;
        bool iso;
        const char *host;
        uint16_t fetch, write;
        Bytes local, remote;
    };
    const Good good[] = {
        {"s5tcp://127.0.0.1:2000", false, "127.0.0.1", 2000, 2000, {}, {}},
        {"S5TCP://127.0.0.1:2000,2001", false, "127.0.0.1", 2000, 2001, {}, {}},
        {"s5tcp://[::1]:4000", false, "::1", 4000, 4000, {}, {}},
        {"s5iso://127.0.0.1?local=0100&remote=0102", true, "127.0.0.1", 102, 102, B({1, 0}), B({1, 2})},
        {"s5iso://127.0.0.1:1102?remote=4D4F&local=10ab", true, "127.0.0.1", 1102, 1102, B({0x10, 0xAB}), B({0x4D, 0x4F})},
    };
    for (const auto &g : good) {
        CpAddress a;
        std::string why;
        ASSERT_TRUE(ParseCpAddress(g.name, a, why)) << g.name << ": " << why;
        EXPECT_TRUE(IsCpDevice(g.name));
        EXPECT_EQ(a.iso, g.iso) << g.name;
        EXPECT_EQ(a.host, g.host) << g.name;
        EXPECT_EQ(a.fetchPort, g.fetch) << g.name;
        EXPECT_EQ(a.writePort, g.write) << g.name;
        EXPECT_EQ(a.localTsap, g.local) << g.name;
        EXPECT_EQ(a.remoteTsap, g.remote) << g.name;
    }
    const char *bad[] = {
        "s5tcp://127.0.0.1",                  // no port
        "s5tcp://127.0.0.1:0",                // port 0
        "s5tcp://127.0.0.1:2000,",            // second port missing
        "s5tcp://127.0.0.1:2000,70000",       // out of range
        "s5tcp://:2000",                      // no host
        "s5tcp://300.1.1.1:2000",             // not an IPv4 address
        "s5tcp://127.0.0.1:2000?local=01",    // TSAPs are ISO's
        "s5iso://127.0.0.1",                  // no TSAPs
        "s5iso://127.0.0.1?local=0100",       // one TSAP
        "s5iso://127.0.0.1?local=010&remote=0102",  // odd digit count
        "s5iso://127.0.0.1?local=01zz&remote=0102", // not hex
        "s5iso://127.0.0.1?local=0100&remote=0102&x=1",
        "s5iso://127.0.0.1:102,103?local=0100&remote=0102",
        "tcp://127.0.0.1:2000",
    };
    for (const char *name : bad) {
        CpAddress a;
        std::string why;
        EXPECT_FALSE(ParseCpAddress(name, a, why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
    EXPECT_FALSE(IsCpDevice("/dev/ttyS0"));
    EXPECT_FALSE(IsCpDevice("tcp://127.0.0.1:1"));
}
