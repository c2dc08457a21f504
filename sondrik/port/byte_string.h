#pragma once
#include <cstdint>
#include <string>

namespace sondrik {

// A counted string of 8-bit bytes that may hold zero bytes.
using Bytes = std::basic_string<uint8_t>;

} // namespace sondrik
