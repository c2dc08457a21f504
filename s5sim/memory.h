#pragma once
// The PLC's memory as the simulator holds it: data blocks, the byte areas (inputs, outputs,
// flags, periphery), timers and counters, and how an RK 512 request is carried out on it.
// No lock of its own: the simulator's lock guards it.
#include "s5sim/simulator.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace s5sim::detail {

constexpr int kAreaSize = 256;
// Data blocks hold 2048 words, as the larger S5 CPUs allow: a request may start at any
// word an 8-bit start address reaches and run past word 255.
constexpr int kBlockWords = 2048;

// What a request came to: its error number and the data of a FETCH (also filled when an
// injected error keeps it).
struct Outcome {
    uint8_t error = 0;
    std::vector<uint8_t> data;
};

struct Memory {
    std::array<std::array<uint16_t, kBlockWords>, kAreaSize> db{};
    std::array<bool, kAreaSize> dbExists{};
    // Extended data blocks (DX), reached only through the Ethernet CP.
    std::array<std::array<uint16_t, kBlockWords>, kAreaSize> dx{};
    std::array<bool, kAreaSize> dxExists{};
    std::array<uint8_t, kAreaSize> e{}, a{}, m{}, pe{}, pa{};
    std::array<uint16_t, kAreaSize> t{}, z{};

    Memory(); // blocks 1..255 exist, block 0 not

    static bool Valid(int i) { return i >= 0 && i < kAreaSize; }
    // nullptr when the address is out of range or the area has no such cells.
    uint8_t *bytePtr(Area area, int address);
    uint16_t *wordPtr(Area area, int block, int index);

    // Carries out the request in `d` (un-doubled header and payload); a SEND writes only
    // when `apply`.
    Outcome execute(const std::vector<uint8_t> &d, bool apply);

    // Words of a data block as big-endian bytes, and back (out-of-range words are skipped).
    std::vector<uint8_t> blockBytes(int block, int start, int words) const;
    void storeBlockBytes(int block, int start, const std::vector<uint8_t> &bytes);
};

} // namespace s5sim::detail
