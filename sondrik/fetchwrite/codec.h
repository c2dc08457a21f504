#pragma once
// FETCH/WRITE of an Ethernet CP: the 16-byte request header (followed by the data of a
// WRITE), the 16-byte acknowledgement (followed by the data of a FETCH when it reports no
// error), and the ISO-on-TCP framing (RFC 1006: TPKT around COTP) that carries them on
// port 102. Pure functions of bytes: no I/O, no channel.
#include "port/byte_string.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sondrik::fetchwrite {

constexpr size_t kHeaderSize = 16;

// Op-codes of the header's op-code block.
constexpr uint8_t kOpWrite = 0x03;
constexpr uint8_t kOpWriteAck = 0x04;
constexpr uint8_t kOpFetch = 0x05;
constexpr uint8_t kOpFetchAck = 0x06;

// ORG ids: the area a request addresses.
constexpr uint8_t kOrgDB = 0x01; // data block, data words
constexpr uint8_t kOrgMB = 0x02; // flag bytes
constexpr uint8_t kOrgEB = 0x03; // input bytes (process image)
constexpr uint8_t kOrgAB = 0x04; // output bytes (process image)
constexpr uint8_t kOrgPB = 0x05; // periphery bytes
constexpr uint8_t kOrgZB = 0x06; // counter words
constexpr uint8_t kOrgTB = 0x07; // timer words
constexpr uint8_t kOrgBS = 0x08; // system data words
constexpr uint8_t kOrgAS = 0x09; // absolute address words
constexpr uint8_t kOrgDX = 0x0A; // extended data block, data words
constexpr uint8_t kOrgDE = 0x10; // data block in external memory, data words
constexpr uint8_t kOrgQB = 0x11; // extended periphery bytes

// Acknowledgement error numbers the CPs document.
constexpr uint8_t kAckNoError = 0x00;
constexpr uint8_t kAckAreaRefused = 0x01;
constexpr uint8_t kAckNoBlock = 0x02;
constexpr uint8_t kAckBlockTooShort = 0x03;
constexpr uint8_t kAckUnknown = 0xFF;

// Largest job the CPs take: 2048 data words (4096 bytes) in one FETCH or WRITE.
constexpr size_t kMaxJobBytes = 4096;

// Whether the header's start and length count words (data blocks, timers, counters,
// system data) or bytes (flags, inputs, outputs, periphery). False for an unknown ORG id.
bool CountsWords(uint8_t org);
bool KnownOrg(uint8_t org);
// Short name of an ORG id ("DB", "MB", ...), "ORG 0xNN" for others.
std::string OrgName(uint8_t org);

struct Request {
    uint8_t op = kOpFetch; // kOpFetch or kOpWrite
    uint8_t org = kOrgDB;
    uint8_t block = 0;     // DB/DX number; 0 for the other areas
    uint16_t start = 0;    // data word (word areas) or byte (byte areas)
    uint16_t length = 0;   // words or bytes, as CountsWords says
};

// Data bytes a request moves: length, or twice it for a word area.
size_t DataBytes(const Request &r);
// The request: 16-byte header, then `data` (a WRITE's; empty for a FETCH).
Bytes BuildRequest(const Request &r, const Bytes &data = Bytes());

// An acknowledgement's header as read.
struct Ack {
    uint8_t op = 0;    // kOpFetchAck or kOpWriteAck
    uint8_t error = 0; // error number, 0: none
};
// Takes the first 16 bytes apart; false when they are not an acknowledgement's header
// ('S' '5', header length 16, op-code block 01 03, ack block 0F 03, empty block FF 07).
bool ParseAck(const uint8_t *header, Ack &out);
// The acknowledgement a CP sends (tests and tools use it to check the parser).
Bytes BuildAck(uint8_t op, uint8_t error);

// ---- ISO-on-TCP (RFC 1006, ISO 8073 class 0) ----
constexpr uint16_t kIsoPort = 102;
constexpr size_t kTpktHeader = 4;
// TPDU size the connect request proposes: 1024 bytes (code 0x0A).
constexpr uint8_t kTpduSizeCode = 0x0A;
constexpr size_t kTpduSize = 1024;

// A TPKT around `tpdu`: 03 00, total length (16 bits).
Bytes Tpkt(const Bytes &tpdu);
// Total length of the TPKT whose first 4 bytes are given; 0 when they are not a TPKT header.
size_t TpktLength(const uint8_t *header);
// COTP connection request (CR) with the calling (local) and called (remote) TSAPs.
Bytes ConnectRequest(uint16_t sourceRef, const Bytes &localTsap, const Bytes &remoteTsap);
// COTP data TPDUs carrying `payload`, each in a TPKT, cut at the TPDU size; the last with EOT.
Bytes DataTpkts(const Bytes &payload, size_t tpduSize = kTpduSize);

// What a received TPDU (the TPKT's contents) is.
struct Tpdu {
    enum class Kind { ConnectConfirm, Disconnect, Data, Other, Malformed } kind = Kind::Malformed;
    bool last = false; // Data: the EOT mark
    Bytes data;        // Data: user data
    size_t tpduSize = 0; // ConnectConfirm: the TPDU size agreed (0: not named)
};
Tpdu ParseTpdu(const uint8_t *tpdu, size_t n);

} // namespace sondrik::fetchwrite
