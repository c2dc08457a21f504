#pragma once
// Text handed out through the C ABI, written the one way every text export writes.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace sondrik {

// Copies as much of `text` as fits, always NUL-terminated when Size > 0; the result is the
// length of the whole text, so that a caller can size its buffer.
inline int PutText(const std::string &text, char *Buffer, int Size)
{
    if (Buffer && Size > 0) {
        const size_t n = std::min(text.size(), static_cast<size_t>(Size) - 1);
        std::memcpy(Buffer, text.data(), n);
        Buffer[n] = '\0';
    }
    return static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
}

} // namespace sondrik
