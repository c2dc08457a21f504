#pragma once
// Telegrams as a scripted partner sends them: the body (already DLE-doubled where needed),
// then DLE ETX and the block check character over all of it.
#include <cstdint>
#include <vector>

namespace testsupport {

inline uint8_t Xor(const std::vector<uint8_t> &v)
{
    uint8_t x = 0;
    for (uint8_t b : v)
        x ^= b;
    return x;
}

inline std::vector<uint8_t> Framed(std::vector<uint8_t> body)
{
    body.push_back(0x10);
    body.push_back(0x03);
    body.push_back(Xor(body));
    return body;
}

} // namespace testsupport
