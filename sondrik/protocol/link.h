#pragma once
// The 3964(R) link procedure as the requesting station: receiving up to a terminator,
// sending, link reset, and the job cycle with retries and confirmation runs.
#include "channel/channel.h"

#include <functional>

namespace sondrik {

// Collects bytes until the accumulated string is complete (pattern at its place, or the
// minimum length for an empty pattern); false after `timeoutMs` of silence.
// `expectedLength`, when known, is the least length the string will reach: while it is
// far from it, reception lets the line deliver the rest before looking again instead of
// waking for every character.
bool Receive(TV5EV512 &ch, const Bytes &pattern, uint32_t minLength, uint32_t readSize, uint32_t timeoutMs,
             Bytes &out, size_t expectedLength = 0);
// The completion rule of Receive: threshold = max(minimum length, pattern length).
bool ReceiveComplete(const Bytes &acc, const Bytes &pattern, size_t threshold);
bool Transmit(TV5EV512 &ch, const Bytes &data);
void ResetLink(TV5EV512 &ch, bool sendDleNak, bool reopen);

// Attempt codes that differ between reads and writes.
struct JobCodes {
    int32_t finalDle, reactionDle, ackNotDle, request, stxAnswer, stx, notStx, ackTimeout, ackNak, dleTimeout,
        stxTimeout, stxNak;
};
extern const JobCodes kReadCodes;
extern const JobCodes kWriteCodes;

struct Job {
    const JobCodes &codes;
    Bytes telegram;        // request telegram without the connection set-up
    int32_t attempts;      // attempts before the link is reset
    int32_t confirmRepeats;
    // Takes the reaction telegram apart (received = a complete one arrived); returns the
    // attempt code (0, a code of the table, or 500 + the PLC's error number).
    std::function<int32_t(const Bytes &reaction, bool received)> takeReaction;
    bool ignorePlcAnswer = false; // periphery pre-read: the PLC's answer is never reported
    size_t reactionLength = 0;    // least length of a complete reaction telegram, if known
};

// Result of a job broken off by a stop of polling or a close of the port (or not started
// because the client closed the port): no failure of the link, nothing to report.
constexpr int32_t kBrokenOff = -1;

// Runs the job; the caller holds the channel's PortLock. Returns the code of the last
// attempt, or kBrokenOff.
int32_t RunJob(TV5EV512 &ch, const Job &job);

} // namespace sondrik
