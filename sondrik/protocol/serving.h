#pragma once
// Serving a job the PLC started: the reaction to its telegram goes out as an exchange of
// its own, and the job is recorded once it is over.
#include "channel/channel.h"

#include <vector>

namespace sondrik {

// Data bytes of one FETCH reaction when the channel sets no telegram data limit.
constexpr size_t kServedFetchPiece = 128;

// The content of a received telegram (everything before DLE ETX, un-doubled); false when
// its block check is wrong.
bool TelegramContent(bool blockCheck, const Bytes &telegram, Bytes &plain);
// Answers the PLC's telegram (acknowledged already, after ch.BeginReaction()) with its
// reaction and ends the owed reaction; the caller holds PortLock. False when the reaction
// could not be delivered. `partnerStx`: the PLC sent its telegram again instead of taking
// the reaction, and its STX has been taken from the line (the caller answers it).
bool ServeTelegram(TV5EV512 &ch, const Bytes &plain, bool &partnerStx);
// On this thread, the jobs served go to `into` (null: to the client's function at once);
// the listener hands them to the client's function with ReportDeferred once it holds no lock.
void DeferReports(std::vector<RK512ServedJob> *into);
void ReportDeferred(TV5EV512 &ch, std::vector<RK512ServedJob> &jobs);

// Held by a job's thread outside its locks (port, item table, polling pass): the jobs served
// meanwhile are handed to the client's function when it goes, once those locks are released,
// so that the function may call what waits for them. Nested holds report at the outermost.
class ReportsAfter {
public:
    explicit ReportsAfter(TV5EV512 &ch);
    ~ReportsAfter();
    ReportsAfter(const ReportsAfter &) = delete;
    ReportsAfter &operator=(const ReportsAfter &) = delete;

private:
    TV5EV512 &ch_;
    std::vector<RK512ServedJob> *previous_;
    std::vector<RK512ServedJob> jobs_;
};

} // namespace sondrik
