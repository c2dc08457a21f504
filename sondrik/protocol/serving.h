#pragma once
// Serving a job the PLC started: the reaction to its telegram goes out as an exchange of
// its own, and the job is recorded once it is over.
#include "channel/channel.h"

namespace sondrik {

// Data bytes of one FETCH reaction when the channel sets no telegram data limit.
constexpr size_t kServedFetchPiece = 128;

// The content of a received telegram (everything before DLE ETX, un-doubled); false when
// its block check is wrong.
bool TelegramContent(bool blockCheck, const Bytes &telegram, Bytes &plain);
// Answers the PLC's telegram (acknowledged already) with its reaction; the caller holds
// PortLock. False when the reaction could not be delivered.
bool ServeTelegram(TV5EV512 &ch, const Bytes &plain);
// On this thread, the client's function sees the jobs served only at ReportDeferred (the
// listener calls it once it holds no lock), instead of at once.
void DeferReports(bool defer);
void ReportDeferred(TV5EV512 &ch);

} // namespace sondrik
