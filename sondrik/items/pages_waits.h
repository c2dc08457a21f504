#pragma once
// The active page and the blocking waits for a page or an item.
#include "channel/channel.h"

namespace sondrik {

bool SetActivePage(TV5EV512 &ch, int32_t page);
bool WaitPageRead(TV5EV512 &ch, uint32_t timeoutMs);
bool WaitPageWrite(TV5EV512 &ch, uint32_t timeoutMs);
int32_t WaitReadValue(TV5EV512 &ch, int32_t index, uint32_t timeoutMs);
bool WaitWriteValue(TV5EV512 &ch, int32_t index, int32_t value, uint32_t timeoutMs);

} // namespace sondrik
