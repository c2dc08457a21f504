#pragma once
// RK 512 telegram framing: area table, request header, DLE doubling, block check and the
// conversions between values and telegram bytes.
#include "port/byte_string.h"

#include <cstdint>

namespace sondrik {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;

constexpr int32_t kAreaEB = 1;
constexpr int32_t kAreaAB = 2;
constexpr int32_t kAreaEW = 6;
constexpr int32_t kAreaAW = 7;
constexpr int32_t kAreaPE = 9;
constexpr int32_t kAreaPA = 10;

// RK 512 area letter of an area type, 0 for an unknown type.
uint8_t AreaLetter(int32_t type);
// Data bytes a read answer carries for start..end; 0 or less for a bad type or range.
int32_t ExpectedLength(int32_t type, int32_t start, int32_t end);
// The header's length field for start..end (words or bytes as the area counts them).
int32_t HeaderLength(int32_t type, int32_t start, int32_t end);
// True when the request can be expressed exactly in the header's 8-bit fields: start
// 0..255, length field 1..255, and for data blocks a block number 0..255. Anything
// else would silently address other operands.
bool RequestFits(int32_t type, int32_t db, int32_t start, int32_t end);

Bytes DoubleDle(const Bytes &in);
Bytes UndoubleDle(const Bytes &in);
uint8_t ComputeBcc(const Bytes &in);
Bytes WordToBytes(int32_t value);
Bytes ByteToBytes(uint8_t value);
int32_t BytesToWord(const Bytes &in);

struct RequestAddress {
    int32_t type;
    int32_t db;
    int32_t start;
    int32_t end;
};

// The request telegram as sent after the connection set-up: DLE-doubled header, the
// payload as given (already doubled), DLE ETX and, with blockCheck, the block check.
Bytes BuildTelegram(bool blockCheck, bool write, const RequestAddress &addr, const Bytes &payload,
                    uint8_t cpuNumber = 1, uint8_t coordinationBit = 15, uint8_t coordinationByte = 255);
// A continuation telegram of a transfer split into pieces: header FF 00, the command and
// the area letter, then the payload (already doubled), DLE ETX and the block check.
Bytes BuildContinuation(bool blockCheck, bool write, int32_t type, const Bytes &payload);

} // namespace sondrik
