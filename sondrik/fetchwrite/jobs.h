#pragma once
// A channel's read and write jobs as FETCH and WRITE to an Ethernet CP: the attempts, the
// channel's codes and status, and the reset of the connections after the last attempt.
#include "channel/channel.h"

namespace sondrik::fetchwrite {

// As protocol/transactions.h's Fetch and Send: 0, 2000/3000 + code, or kBrokenOff (-1)
// when a stop or close ended the job. `plain` is the data to write, without DLE doubling.
int32_t CpFetch(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out);
int32_t CpSend(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &plain);
// The same on a request of the CP's own terms (any ORG id, DX included): `area` as sent.
int32_t CpJob(TV5EV512 &ch, const Request &area, const Bytes &plain, Bytes &out);

// Attempt codes (read / write) of the ways an exchange with a CP fails; a CP's error
// number n comes as 500 + n, as the PLC's error numbers of RK 512 do.
constexpr int32_t kCpNotSentRead = 5, kCpNotSentWrite = 105;         // connection or send failed
constexpr int32_t kCpNoAnswerRead = 41, kCpNoAnswerWrite = 141;      // nothing within the time-out
constexpr int32_t kCpIncompleteRead = 23, kCpIncompleteWrite = 124;  // answer cut short
constexpr int32_t kCpNotAnAckRead = 24, kCpNotAnAckWrite = 125;      // no acknowledgement of this job
constexpr int32_t kCpBadRequestRead = 8, kCpBadRequestWrite = 108;   // area or range not expressible

} // namespace sondrik::fetchwrite
