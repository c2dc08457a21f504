#pragma once
// A minimal hand-written requester, the yardstick of the link's own cost: FETCH of data
// words with blocking reads, no time-outs, no retries, no event waits and no item table.
// It sends byte for byte what the library sends for the same request.
#include <cstddef>
#include <cstdint>

namespace reference {

// Opens the device raw (8 data bits); -1 on failure. Reads block in read() itself, or,
// with `pollFirst`, the descriptor is non-blocking and each read waits in poll() first,
// as any requester must whose waits another thread can end.
int Open(const char *path, bool pollFirst = false);
void Close(int fd);

// Reads `words` data words of DB `db` from word `start` into `data` (2 bytes a word).
// False when the partner answered anything else than the good course of the procedure.
bool Fetch(int fd, uint8_t db, uint8_t start, uint8_t words, uint8_t *data);

} // namespace reference
