/*
 * Works out the answer to one telegram the partner has sent, as a ServeOutcome holding the
 * reaction bytes, the record of a finished job and any data to store. Respond sorts telegrams by
 * header: a reaction gets an empty outcome, a continuation goes to Continue and the rest to
 * Command. Both work on the caller's ServedJobUnderWay, which carries a split transfer from one
 * telegram to the next until Finish ends it. Nothing is sent or stored here; both are left to the
 * caller.
 */
#include "protocol/responder.h"

#include <algorithm>

namespace sondrik {

namespace {

constexpr uint8_t kSend = 'A';
constexpr uint8_t kFetch = 'E';
constexpr uint8_t kDataBlock = 'D';
constexpr uint8_t kContinuation = 0xFF;
constexpr size_t kCommandHeader = 10;
constexpr size_t kContinuationHeader = 4;

RK512ServedJob RecordOf(const TV5EV512::ServedJobUnderWay &j, uint8_t error)
{
    RK512ServedJob r{};
    r.Command = j.command;
    r.NumDB = static_cast<int16_t>(j.numDb);
    r.Start = static_cast<int16_t>(j.start);
    r.Count = static_cast<int16_t>(j.count);
    r.CoordByte = j.coordByte;
    r.CoordBit = j.coordBit;
    r.Cpu = j.cpu;
    r.Error = error;
    return r;
}

Bytes Reaction(bool continuation, uint8_t error)
{
    return Bytes{continuation ? kContinuation : uint8_t{0}, 0, 0, error};
}

// Ends the job with a reaction: served (error 0) or refused.
ServeOutcome Finish(TV5EV512::ServedJobUnderWay &job, bool continuation, uint8_t error, Bytes data = Bytes())
{
    ServeOutcome o;
    o.reaction = Reaction(continuation, error) + data;
    o.finished = true;
    o.record = RecordOf(job, error);
    job.active = false;
    // `data` is a copy of its own, so clearing the job's buffer leaves the reaction intact.
    job.data.clear();
    return o;
}

// The next piece of a FETCH; the job is over with its last one.
ServeOutcome NextFetchPiece(TV5EV512::ServedJobUnderWay &job, bool continuation, size_t fetchLimit)
{
    // With a limit of 128, 300 loaded bytes go out as 128, 128 and 44. 256 bytes end with the
    // second piece, so no empty piece follows an exact multiple.
    const size_t n = std::min(fetchLimit, job.data.size() - job.at);
    const Bytes piece = job.data.substr(job.at, n);
    job.at += n;
    if (job.at >= job.data.size())
        return Finish(job, continuation, 0, piece);
    ServeOutcome o;
    o.reaction = Reaction(continuation, 0) + piece;
    return o;
}

// A SEND whose words have all arrived: checked as the store will find them, and handed to
// the caller to store once the PLC has taken the reaction.
ServeOutcome FinishSend(const ServedData &data, TV5EV512::ServedJobUnderWay &job, bool continuation)
{
    // An odd last byte counts as a whole word: 5 bytes are checked as 3 words.
    const int words = static_cast<int>((job.data.size() + 1) / 2);
    uint8_t e = data.Check(job.numDb, job.start, words, RK512_SERVE_WRITE);
    if (e == 0 && ServedData::NamesFlag(job.coordByte, job.coordBit) && data.FlagSet(job.coordByte, job.coordBit))
        e = kPlcCoordFlag;
    if (e != 0)
        return Finish(job, continuation, e);
    // The data must be copied before Finish, which empties job.data.
    PendingStore store{true, job.numDb, job.start, job.data, job.coordByte, job.coordBit};
    ServeOutcome o = Finish(job, continuation, 0);
    o.store = std::move(store);
    return o;
}

ServeOutcome Continue(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &plain, size_t fetchLimit)
{
    const uint8_t command = plain[2];
    // A continuation has no block or start address, so it makes sense only as the next step of an
    // active job with the same command. Otherwise that job is dropped too, and the record comes
    // from `none` so that it doesn't carry the dropped job's addresses.
    if (!job.active || job.command != command || plain[3] != kDataBlock) {
        TV5EV512::ServedJobUnderWay none;
        none.command = command;
        job.active = false;
        job.data.clear();
        return Finish(none, true, kPlcSequence);
    }
    const Bytes payload = plain.substr(kContinuationHeader);
    if (command == kFetch) {
        if (!payload.empty())
            return Finish(job, true, kPlcLength);
        return NextFetchPiece(job, true, fetchLimit);
    }
    // The count is in words: a SEND of 100 words needs 200 bytes. After 128 in the command
    // telegram, a piece of 72 completes it, while one of 73 ends the job with kPlcLength.
    const size_t total = static_cast<size_t>(job.count) * 2;
    if (payload.empty() || job.data.size() + payload.size() > total)
        return Finish(job, true, kPlcLength);
    job.data += payload;
    if (job.data.size() < total) {
        ServeOutcome o;
        o.reaction = Reaction(true, 0);
        return o;
    }
    return FinishSend(data, job, true);
}

ServeOutcome Command(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &plain, size_t fetchLimit)
{
    job = TV5EV512::ServedJobUnderWay{}; // a new command ends a job under way
    job.command = plain[2];
    if (plain.size() < kCommandHeader)
        return Finish(job, false, kPlcLength);
    job.numDb = plain[4];
    job.start = plain[5];
    // High byte first: 1 and 44 give 300 words.
    job.count = plain[6] * 256 + plain[7];
    job.coordByte = plain[8];
    // One byte holds both numbers: 0x1F gives CPU 1 and bit 15.
    job.cpu = static_cast<uint8_t>(plain[9] >> 4);
    job.coordBit = static_cast<uint8_t>(plain[9] & 0x0F);
    if (job.command != kSend && job.command != kFetch)
        return Finish(job, false, kPlcCommand);
    if (plain[3] != kDataBlock)
        return Finish(job, false, kPlcArea);
    const Bytes payload = plain.substr(kCommandHeader);
    const size_t total = static_cast<size_t>(job.count) * 2;
    if (job.count == 0)
        return Finish(job, false, kPlcLength);
    if (job.command == kFetch) {
        if (!payload.empty())
            return Finish(job, false, kPlcLength);
        // The whole range is loaded once and later pieces are cut from this copy, so a split FETCH
        // doesn't mix data of different moments.
        if (const uint8_t e = data.Load(job.numDb, job.start, job.count, job.data))
            return Finish(job, false, e);
        job.active = true;
        job.at = 0;
        return NextFetchPiece(job, false, fetchLimit);
    }
    if (const uint8_t e = data.Check(job.numDb, job.start, job.count, RK512_SERVE_WRITE))
        return Finish(job, false, e);
    if (payload.empty() || payload.size() > total)
        return Finish(job, false, kPlcLength);
    if (ServedData::NamesFlag(job.coordByte, job.coordBit) && data.FlagSet(job.coordByte, job.coordBit))
        return Finish(job, false, kPlcCoordFlag);
    job.data = payload;
    // The job stays active and `finished` unset; Continue collects the rest.
    if (payload.size() < total) {
        job.active = true;
        ServeOutcome o;
        o.reaction = Reaction(false, 0);
        return o;
    }
    return FinishSend(data, job, false);
}

} // namespace

// The third byte tells a job from a reaction, which has 0 there.
bool IsJobTelegram(const Bytes &plain)
{
    return plain.size() >= 4 && (plain[0] == 0 || plain[0] == kContinuation) && plain[1] == 0 &&
           (plain[2] == kSend || plain[2] == kFetch);
}

ServeOutcome Respond(ServedData &data, TV5EV512::ServedJobUnderWay &job, const Bytes &plain, size_t fetchLimit)
{
    // A limit of 0 would never advance job.at, and the FETCH would never end.
    fetchLimit = std::max<size_t>(fetchLimit, 2);
    // Continue reads bytes 2 and 3 unchecked, so shorter telegrams must stop here.
    if (plain.size() < kContinuationHeader) {
        job = TV5EV512::ServedJobUnderWay{};
        job.command = plain.size() > 2 ? plain[2] : 0;
        return Finish(job, false, kPlcLength);
    }
    // Must come before the continuation test: a reaction to a continuation also starts with FF,
    // and Continue would drop the job under way for it.
    if ((plain[0] == 0 || plain[0] == kContinuation) && plain[1] == 0 && plain[2] == 0)
        return ServeOutcome{}; // a reaction, answered with nothing
    if (plain[0] == kContinuation)
        return Continue(data, job, plain, fetchLimit);
    return Command(data, job, plain, fetchLimit);
}

} // namespace sondrik
