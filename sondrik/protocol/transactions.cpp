#include "protocol/transactions.h"

#include "protocol/framing.h"
#include "protocol/link.h"

#include <algorithm>
#include <vector>

namespace sondrik {

namespace {

size_t ShortestReaction(const TV5EV512 &ch)
{
    return ch.BlockCheck ? 7 : 6;
}

// The data part of a complete reaction (without DLE ETX and the block check); false when
// the block check is wrong.
bool DataPart(const TV5EV512 &ch, const Bytes &r, Bytes &data)
{
    if (ch.BlockCheck) {
        if (ComputeBcc(r.substr(0, r.size() - 1)) != r.back())
            return false;
        data = r.substr(0, r.size() - 3);
    } else {
        data = r.substr(0, r.size() - 2);
    }
    return true;
}

// With a telegram data limit the partner is a communications processor whose reactions
// carry a header of their own: 00 00 00 err to the command telegram, FF 00 00 err to a
// continuation telegram, and a SEND's reaction nothing more. A telegram in the reaction's
// place that does not look so is not this piece's answer (the partner's own request, or an
// answer that belongs to another telegram): taken for one, its error byte would be
// reported, or a piece the partner never took would count as done.
bool IsReactionTo(const TV5EV512 &ch, const Bytes &d, size_t piece, bool send)
{
    if (ch.TelegramDataLimit <= 0)
        return true;
    const uint8_t first = piece == 0 ? 0x00 : 0xFF;
    return d[0] == first && d[1] == 0 && d[2] == 0 && (!send || d.size() == 4);
}

int32_t Finish(TV5EV512 &ch, int32_t base, int32_t code)
{
    if (code == kBrokenOff)
        return kBrokenOff; // a stop or close ended it: nothing to report
    const int32_t result = code ? base + code : 0;
    ch.ErrorCode = result;
    if (result > 0)
        ch.LastErrorCode = result;
    else
        ch.OnLine = true;
    return result;
}

// The data bytes each telegram of a transfer carries: everything in one telegram, or, with
// the channel's telegram data limit, pieces of at most that many bytes.
std::vector<size_t> Pieces(const TV5EV512 &ch, size_t total)
{
    const size_t limit = ch.TelegramDataLimit > 0 ? static_cast<size_t>(ch.TelegramDataLimit) : total;
    std::vector<size_t> pieces;
    for (size_t done = 0; done < total || pieces.empty(); done += pieces.back())
        pieces.push_back(std::min(limit, total - done));
    return pieces;
}

// A read of `preRead` is the periphery read in front of an input or output read: the
// PLC's answer to it is never reported.
int32_t FetchJob(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out, bool preRead)
{
    out.clear();
    const int32_t n = ExpectedLength(type, start, end);
    if (n <= 0 || !RequestFits(type, db, start, end))
        return Finish(ch, 2000, 8);

    PortHold portLock(ch);
    // A long read goes as the command telegram (its reaction brings the first piece) and
    // continuation commands for the rest. Each run of the transfer fills every piece anew;
    // the data is handed out only when every piece arrived.
    const std::vector<size_t> wants = Pieces(ch, static_cast<size_t>(n));
    std::vector<Bytes> got(wants.size());
    Job job{kReadCodes, {}, ch.AttemptsCom, kConfirmRepeats, preRead, nullptr};
    for (size_t k = 0; k < wants.size(); ++k) {
        Exchange x;
        x.telegram = k == 0 ? BuildTelegram(ch.BlockCheck, false, {type, db, start, end}, Bytes())
                            : BuildContinuation(ch.BlockCheck, false, type, Bytes());
        x.reactionLength = wants[k] + ShortestReaction(ch);
        x.takeReaction = [&ch, &got, &wants, k](const Bytes &r, bool received) -> int32_t {
            Bytes &piece = got[k];
            piece.clear(); // every run is judged by its own answer
            if (!received)
                return 23;
            if (r.size() < ShortestReaction(ch))
                return 22;
            Bytes data;
            if (!DataPart(ch, r, data))
                return 2;
            const Bytes d = UndoubleDle(data);
            if (d.size() < 4 || !IsReactionTo(ch, d, k, false))
                return 22;
            if (d.size() >= wants[k] + 4)
                piece = d.substr(4);
            if (d[3] != 0)
                return 500 + d[3];
            return 0;
        };
        job.pieces.push_back(std::move(x));
    }
    job.reportBase = 2000;
    // A piece that does not hold exactly its share ends the run: the rest would not fit.
    job.pieceTaken = [&](size_t k) { return got[k].size() == wants[k]; };
    int32_t code = RunJob(ch, job);
    Bytes collected;
    for (size_t k = 0; k < got.size(); ++k) {
        collected += got[k];
        if (code == 0 && !preRead && got[k].size() != wants[k]) { // the answer did not hold exactly this piece
            code = 18;
            ++ch.ErrorCount;
            break;
        }
    }
    // A refusal may still bring the data of a read in one telegram; a split read that the
    // PLC refused in any piece hands out nothing.
    if (code == 0 || (code >= 500 && wants.size() == 1 && collected.size() >= static_cast<size_t>(n)))
        out = std::move(collected);
    return Finish(ch, 2000, code);
}
} // namespace

int32_t Fetch(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, Bytes &out)
{
    return FetchJob(ch, type, db, start, end, out, false);
}

void PeripheryPreRead(TV5EV512 &ch, int32_t type)
{
    if (!ch.PeripheryIO)
        return;
    Bytes scratch;
    if (type == kAreaEB || type == kAreaEW)
        FetchJob(ch, kAreaPE, 0, 0, 0, scratch, true);
    else if (type == kAreaAB || type == kAreaAW)
        FetchJob(ch, kAreaPA, 0, 0, 0, scratch, true);
}

int32_t Send(TV5EV512 &ch, int32_t type, int32_t db, int32_t start, int32_t end, const Bytes &payload)
{
    if (ExpectedLength(type, start, end) <= 0 || !RequestFits(type, db, start, end))
        return Finish(ch, 3000, 108);

    PortHold portLock(ch);
    // A long write goes as the command telegram with the first piece and continuation
    // telegrams with the rest, each acknowledged by a reaction of its own. Pieces are cut
    // from the plain data and doubled each on its own.
    std::vector<Bytes> telegrams;
    if (ch.TelegramDataLimit <= 0) {
        telegrams.push_back(BuildTelegram(ch.BlockCheck, true, {type, db, start, end}, payload));
    } else {
        const Bytes plain = UndoubleDle(payload);
        size_t at = 0;
        for (size_t k : Pieces(ch, plain.size())) {
            const Bytes part = DoubleDle(plain.substr(at, k));
            telegrams.push_back(at == 0 ? BuildTelegram(ch.BlockCheck, true, {type, db, start, end}, part)
                                        : BuildContinuation(ch.BlockCheck, true, type, part));
            at += k;
        }
    }
    // A telegram the port cannot take in one write would fail on every attempt: refused
    // before anything is sent, as a request that does not fit its header is.
    for (const Bytes &t : telegrams)
        if (t.size() > ch.Port.WriteBufferSize())
            return Finish(ch, 3000, 108);

    Job job{kWriteCodes, {}, ch.AttemptsCom, kConfirmRepeats, false, nullptr};
    for (size_t k = 0; k < telegrams.size(); ++k) {
        Exchange x;
        x.telegram = std::move(telegrams[k]);
        x.reactionLength = ShortestReaction(ch);
        x.takeReaction = [&ch, k](const Bytes &r, bool received) -> int32_t {
            if (!received)
                return 124;
            if (r.size() < ShortestReaction(ch))
                return 123;
            Bytes data;
            if (!DataPart(ch, r, data))
                return 121;
            const Bytes d = UndoubleDle(data);
            if (d.size() < 4 || !IsReactionTo(ch, d, k, true))
                return 102;
            if (d[3] != 0)
                return 500 + d[3];
            return 0;
        };
        job.pieces.push_back(std::move(x));
    }
    job.reportBase = 3000;
    const int32_t code = RunJob(ch, job);
    return Finish(ch, 3000, code);
}

} // namespace sondrik
