#pragma once
// The partner's script of a fuzz input on a memory line. Each step is led by a byte L:
//   L < 0xE0          the partner waits for our next write, then sends the L bytes that follow
//   0xE0 <= L < 0xF0  the partner sends the next L - 0xE0 bytes at once (straight on)
//   L >= 0xF0         the partner is silent for (L - 0xEF) * 100 ms
// A step cut short by the end of the input takes what is left.
#include "port/memory_line.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

inline void LoadScript(sondrik::MemoryLine &line, const uint8_t *data, size_t size)
{
    for (size_t at = 0; at < size;) {
        const uint8_t lead = data[at++];
        if (lead >= 0xF0) {
            line.Silence(uint32_t{lead - 0xEFu} * 100);
            continue;
        }
        const bool straight = lead >= 0xE0;
        const size_t n = std::min<size_t>(straight ? lead - 0xE0 : lead, size - at);
        if (!straight)
            line.AwaitOurs();
        line.Send(sondrik::Bytes(data + at, data + at + n));
        at += n;
    }
}

} // namespace fuzzsupport
