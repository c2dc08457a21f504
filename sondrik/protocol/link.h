#pragma once
// The 3964(R) link procedure as the requesting station: receiving up to a terminator,
// sending, link reset, and the job cycle with retries and confirmation runs.
#include "channel/channel.h"

#include <functional>
#include <vector>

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
// A telegram the partner started is on its way (input is queued): takes it, serves it when
// the channel serves data blocks, else acknowledges and drops it.
void TakePartnerTelegram(TV5EV512 &ch);

// Attempt codes that differ between reads and writes.
struct JobCodes {
    int32_t finalDle, reactionDle, ackNotDle, request, stxAnswer, stx, notStx, ackTimeout, ackNak, dleTimeout,
        stxTimeout, stxNak;
};
extern const JobCodes kReadCodes;
extern const JobCodes kWriteCodes;

// One exchange of a job: a request telegram and the handling of its reaction.
struct Exchange {
    Bytes telegram; // request telegram without the connection set-up
    // Takes the reaction telegram apart (received = a complete one arrived); returns the
    // attempt code (0, a code of the table, or 500 + the PLC's error number).
    std::function<int32_t(const Bytes &reaction, bool received)> takeReaction;
    size_t reactionLength = 0; // least length of a complete reaction telegram, if known
};

// A job: one exchange, or a transfer split into a command telegram and continuation
// telegrams. Continuation telegrams carry no sequence number (the partner counts bytes), so
// a split transfer is one job for its attempts and confirmation runs: an attempt that fails
// in any piece is followed by one that starts again from the command telegram, and a
// confirmation run repeats the whole transfer.
struct Job {
    const JobCodes &codes;
    std::vector<Exchange> pieces;
    int32_t attempts; // attempts before the link is reset
    int32_t confirmRepeats;
    bool ignorePlcAnswer = false; // periphery pre-read: the PLC's answer is never reported
    // Called after each piece but the last that was exchanged without fault: false ends
    // the run there (the caller judges what it got), true goes on with the next piece.
    std::function<bool(size_t piece)> pieceTaken;
    // What the caller adds to an attempt code to report it (2000 reads, 3000 writes): when the
    // last attempt fails, the channel's codes say why before OFF LINE shows.
    int32_t reportBase = 0;
};

// Result of a job broken off by a stop of polling or a close of the port (or not started
// because the client closed the port): no failure of the link, nothing to report.
constexpr int32_t kBrokenOff = -1;

// Runs the job; the caller holds the channel's PortLock. Returns the code of the last
// attempt, or kBrokenOff.
int32_t RunJob(TV5EV512 &ch, const Job &job);

} // namespace sondrik
