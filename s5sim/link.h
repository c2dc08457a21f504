#pragma once
// 3964(R) framing as the simulator puts telegrams on the line and takes them off it: the
// control characters, DLE doubling, the end mark and the block check character.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace s5sim::detail {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;

// A telegram longer than this (as received) is not a request of ours: it is drained and
// refused. The longest valid one, 256 words all equal to DLE, stays far below.
constexpr size_t kMaxTelegram = 4096;

std::vector<uint8_t> Doubled(const std::vector<uint8_t> &in);
uint8_t Xor(const std::vector<uint8_t> &bytes);

// The telegram as it goes on the line: content DLE-doubled (unless already), DLE ETX and,
// with the block check, the XOR of all of it.
std::vector<uint8_t> Frame(std::vector<uint8_t> body, bool blockCheck, uint8_t bccFlip = 0);

// One telegram as it came off the line.
struct Received {
    bool complete = false; // DLE ETX (and the block check character) arrived
    bool framingOk = true; // no DLE followed by anything but DLE or ETX, not too long
    bool bccOk = true;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> data; // un-doubled
};

} // namespace s5sim::detail
