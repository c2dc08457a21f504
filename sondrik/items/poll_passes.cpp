// The read and write passes: choose runs of neighbouring eligible items, transfer each
// run with one telegram, and update the items from the result.
#include "items/poll_passes.h"
#include "protocol/serving.h"

#include "items/area.h"
#include "platform/ticks.h"
#include "protocol/framing.h"
#include "protocol/transactions.h"
#include "channel/jobs.h"

namespace sondrik {

namespace {

constexpr int32_t kMaxGroupSpan = 128;

bool ReadEligible(const RK512Item &it)
{
    return (it.ReadMode == ReadModeOnRequest && it.State == StateReadRequested) ||
           (it.ReadMode == ReadModeCyclic && it.State != StateWriteRequested);
}

// A read the PLC refused without data (a missing data block, an operand out of range) is
// asked again only after a pause that doubles with every refusal in a row, up to its
// longest; the rest of the table polls at full rate meanwhile. The first answer with
// data ends the back-off.
bool BackedOff(const RK512Item &it, uint32_t now)
{
    return it.Refusals > 0 && ElapsedMs(it.RefusedAt, now) < RefusedReadPause(it.Refusals);
}

bool WriteEligible(const RK512Item &it)
{
    return (it.ReadMode == ReadModeOnRequest || it.ReadMode == ReadModeCyclic) && it.State == StateWriteRequested;
}

// Word operands addressed by byte (input, output, flag and periphery words) step by two
// byte addresses from one item to the next; every other operand by one.
int32_t AddressStep(int32_t type)
{
    return (type >= 6 && type <= 10) ? 2 : 1;
}

// Items a group may hold: the telegram's length field carries 8 bits, so byte-addressed
// words stop at 127 (254 bytes). A CP takes larger jobs (MostJobOperands).
int32_t MaxMembers(const TV5EV512 &ch, int32_t type)
{
    return MostJobOperands(ch, type, AddressStep(type) == 2 ? kMaxGroupSpan - 1 : kMaxGroupSpan);
}

// Last operand number of the request for a group: the word or byte number of its last
// item, or, for byte-addressed words, one operand number per item (n items from byte s
// ask for s .. s + n - 1, that is 2n bytes).
int32_t RequestEnd(const RK512ValPLCRW &g, int32_t type)
{
    if (AddressStep(type) == 2)
        return g.FirstDW + static_cast<int32_t>(g.Members.size()) - 1;
    return g.LastDW;
}

// Finds the next group from position `start` and fills `g`; returns the position where
// the group after it starts, or -1 when the range is used up.
template <typename Eligible>
int32_t SelectGroup(TV5EV512 &ch, int32_t start, int32_t end, bool throughIndex, RK512ValPLCRW &g, Eligible eligible)
{
    const int32_t count = ch.ItemCount();
    if (start < 0 || start > end || end >= count)
        return -1;
    bool started = false;
    bool broken = false;
    const RK512Item *prev = nullptr;
    for (int32_t p = start; p <= end; ++p) {
        int32_t pos = p;
        if (throughIndex) {
            if (p >= static_cast<int32_t>(ch.PollIndex.size()))
                break;
            pos = ch.PollIndex[static_cast<size_t>(p)];
        }
        if (pos < 0 || pos >= count)
            break;
        const RK512Item &it = *ch.Items[static_cast<size_t>(pos)];
        if (!eligible(it)) {
            if (started)
                broken = true;
            continue;
        }
        if (started) {
            // Joins only the exact next operand of the same page, area and block.
            const bool next = it.Page == prev->Page && it.NumDB == prev->NumDB && it.Type == prev->Type &&
                              it.NumDW == prev->NumDW + AddressStep(it.Type);
            if (broken || !next || static_cast<int32_t>(g.Members.size()) >= MaxMembers(ch, it.Type))
                return p;
            g.LastDW = it.NumDW;
        } else {
            started = true;
            g.FirstItem = pos;
            g.FirstDW = g.LastDW = it.NumDW;
        }
        g.Members.push_back(pos);
        prev = &it;
    }
    return -1;
}

void ResetGroup(RK512ValPLCRW &g)
{
    g.FirstDW = g.LastDW = g.FirstItem = -1;
    g.Data.clear();
    g.Members.clear();
}

bool Usable(const RK512Item &first)
{
    return (first.Type == 0 && first.NumDB >= 0) || (first.Type >= 1 && first.Type <= 10);
}

void PauseAfterTelegram(TV5EV512 &ch, bool transmitted)
{
    if (transmitted && ch.TimeScan > 0)
        ch.PauseUnlessInterrupted(static_cast<uint32_t>(ch.TimeScan));
}

// Puts the received data into the group's items; returns the step's code.
int32_t TakeReadData(TV5EV512 &ch, const RK512ValPLCRW &g, int32_t type, int32_t b)
{
    if (b == kBrokenOff) // a stop or close ended it: the items keep what they had
        return b;
    std::lock_guard<std::mutex> d(ch.ItemDataLock);
    if (b != 0 && b < 2500) { // failed on the link
        for (int32_t pos : g.Members)
            ch.Items[static_cast<size_t>(pos)]->Error = 2;
        return b;
    }
    const bool words = IsWordArea(type);
    if (words && g.Data.size() % 2 != 0)
        return 2;
    const size_t width = words ? 2 : 1;
    const size_t values = g.Data.size() / width;
    for (size_t k = 0; k < g.Members.size(); ++k) {
        RK512Item &it = *ch.Items[static_cast<size_t>(g.Members[k])];
        it.Error = b;
        if (k >= values) { // a refused read without data for this item reports only its error
            if (b >= 2500) {
                it.Refusals = it.Refusals < kMaxRefusalCount ? it.Refusals + 1 : it.Refusals;
                it.RefusedAt = TickCount();
            }
            continue;
        }
        it.Refusals = 0;
        if (it.State == StateWriteRequested)
            continue;
        it.OldValue = it.Value;
        it.Value = words ? g.Data[2 * k] * 256 + g.Data[2 * k + 1] : g.Data[k];
        it.OldState = it.State;
        it.State = StateRead;
    }
    return b;
}

} // namespace

uint32_t RefusedReadPause(int32_t refusals)
{
    if (refusals <= 0)
        return 0;
    const int32_t doublings = refusals - 1 < kMaxRefusalDoublings ? refusals - 1 : kMaxRefusalDoublings;
    return kFirstRefusalPauseMs << doublings;
}

void BuildPollIndex(TV5EV512 &ch)
{
    const int32_t page = ch.ActivePage.load();
    if (page == ch.PollPage.load())
        return;
    ch.PollPage = page;
    std::vector<int32_t> index;
    {
        std::shared_lock<std::shared_mutex> g(ch.ItemLock);
        for (size_t i = 0; i < ch.Items.size(); ++i)
            if (ch.Items[i]->Page == 0 || ch.Items[i]->Page == page)
                index.push_back(static_cast<int32_t>(i));
    }
    if (index.empty())
        return; // nothing for this page: keep polling what was polled before
    ch.PollIndex = std::move(index);
    ch.PollCount = static_cast<int32_t>(ch.PollIndex.size());
}

namespace {

// The frame both passes share: group step after group step, each under the shared item
// lock, with the TimeScan pause after every step once a telegram has gone out. `transfer`
// runs one usable group and returns its result; `finish` sets the channel's code for it.
template <typename Eligible, typename Transfer, typename Finish>
bool RunPass(TV5EV512 &ch, int32_t start, int32_t end, bool throughIndex, bool *sent, Eligible eligible,
             Transfer transfer, Finish finish)
{
    int32_t next = start;
    int32_t s = -1;
    bool transmitted = false;
    int32_t result = 0;
    RK512ValPLCRW g;
    do {
        if (ch.Interrupted())
            break; // no new step once a stop or close has begun
        result = 0;
        {
            std::shared_lock<std::shared_mutex> lock(ch.ItemLock);
            ResetGroup(g);
            if (s >= 0)
                next = s;
            s = SelectGroup(ch, next, end, throughIndex, g, eligible);
            if (!g.Members.empty()) {
                const RK512Item &first = *ch.Items[static_cast<size_t>(g.FirstItem)];
                if (Usable(first)) {
                    result = transfer(g, first);
                    transmitted = true;
                }
            }
            finish(result);
        }
        PauseAfterTelegram(ch, transmitted);
    } while (s >= 0 && result != kBrokenOff);
    if (sent)
        *sent = transmitted;
    return result == 0;
}

} // namespace

bool ReadPass(TV5EV512 &ch, int32_t start, int32_t end, bool throughIndex, bool *sent)
{
    auto transfer = [&](RK512ValPLCRW &g, const RK512Item &first) {
        const int32_t type = first.Type;
        ch.ReadActivity = true;
        PrepareRead(ch, type);
        const int32_t b = ReadJob(ch, type, first.NumDB, g.FirstDW, RequestEnd(g, type), g.Data);
        ch.ReadActivity = false;
        const int32_t r = TakeReadData(ch, g, type, b);
        ch.NotifyItemsChanged();
        return r;
    };
    auto finish = [&](int32_t b) {
        // Only the pass's own code (2: odd data length) counts here; transaction failures
        // stay visible in LastErrorCode, ErrorCount, OnLine and the items' Error.
        if (b == kBrokenOff)
            return;
        if (b >= 1 && b <= 1999) {
            ch.ErrorCode = 6000 + b;
            ++ch.ErrorCount;
            ch.LastErrorCode = ch.ErrorCode.load();
        } else {
            ch.ErrorCode = 0;
        }
    };
    // The polling cycle leaves refused items aside for their pause; a direct read asks
    // for every item it is given.
    const uint32_t now = TickCount();
    auto eligible = [&](const RK512Item &it) { return ReadEligible(it) && !(throughIndex && BackedOff(it, now)); };
    return RunPass(ch, start, end, throughIndex, sent, eligible, transfer, finish);
}

bool WritePass(TV5EV512 &ch, int32_t start, int32_t end, bool throughIndex, bool *sent)
{
    auto transfer = [&](RK512ValPLCRW &g, const RK512Item &first) {
        const int32_t type = first.Type;
        const bool words = IsWordArea(type);
        for (int32_t pos : g.Members) {
            const int32_t v = ch.Items[static_cast<size_t>(pos)]->NewValue;
            g.Data += words ? WordToBytes(v) : ByteToBytes(static_cast<uint8_t>(v & 0xFF));
        }
        const int32_t r = WriteJob(ch, type, first.NumDB, g.FirstDW, RequestEnd(g, type), g.Data);
        if (r == kBrokenOff) // a stop or close ended it: still requested, goes out later
            return r;
        {
            std::lock_guard<std::mutex> d(ch.ItemDataLock);
            for (int32_t pos : g.Members) {
                RK512Item &it = *ch.Items[static_cast<size_t>(pos)];
                if (r == 0 || r >= 3500) { // acknowledged, possibly with a PLC error number
                    it.Error = r;
                    if (r == 0) { // a value the PLC refused is not its value
                        it.OldValue = it.Value;
                        it.Value = it.NewValue;
                    }
                    it.OldState = it.State;
                    it.State = StateWritten;
                } else {
                    it.Error = 3; // stays write-requested and goes out again
                }
            }
        }
        ch.NotifyItemsChanged();
        return r;
    };
    return RunPass(ch, start, end, throughIndex, sent, WriteEligible, transfer, [&](int32_t r) {
        if (r != kBrokenOff)
            ch.ErrorCode = 0;
    });
}

namespace {

template <typename Pass>
bool DirectPass(TV5EV512 &ch, int32_t first, int32_t last, Pass pass)
{
    const uint32_t t0 = TickCount();
    bool result = false;
    const ReportsAfter reports(ch); // jobs of the PLC served meanwhile, once the locks are free
    std::lock_guard<std::mutex> onePass(ch.PassLock);
    if (!ch.IsPolling() && ch.LineOpen() && first >= 0 && first <= last) {
        int32_t count;
        {
            std::shared_lock<std::shared_mutex> g(ch.ItemLock);
            count = ch.ItemCount();
        }
        if (last < count)
            result = pass(ch, first, last, false, nullptr);
    }
    ch.ElapsedTime = static_cast<int32_t>(ElapsedMs(t0, TickCount()));
    return result;
}

} // namespace

bool DirectRead(TV5EV512 &ch, int32_t first, int32_t last)
{
    return DirectPass(ch, first, last, ReadPass);
}

bool DirectWrite(TV5EV512 &ch, int32_t first, int32_t last)
{
    return DirectPass(ch, first, last, WritePass);
}

} // namespace sondrik
