#include "channel/served_data.h"

#include <chrono>

namespace sondrik {

bool ServedData::Define(int numDb, int words, int access)
{
    if (numDb < 1 || numDb > 255 || words < 0 || words > kMostWords)
        return false;
    if (words > 0 && (access < RK512_SERVE_READ || access > (RK512_SERVE_READ | RK512_SERVE_WRITE)))
        return false;
    std::lock_guard<std::mutex> g(lock_);
    if (words == 0) {
        blocks_.erase(numDb);
    } else {
        Block &b = blocks_[numDb];
        b.words.resize(static_cast<size_t>(words), 0);
        b.access = access;
    }
    any_.store(!blocks_.empty(), std::memory_order_release);
    return true;
}

std::vector<ServedBlockInfo> ServedData::Blocks() const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<ServedBlockInfo> out;
    for (const auto &[db, b] : blocks_)
        out.push_back({db, static_cast<int>(b.words.size()), b.access});
    return out;
}

void ServedData::RemoveAll()
{
    std::lock_guard<std::mutex> g(lock_);
    blocks_.clear();
    any_.store(false, std::memory_order_release);
}

const ServedData::Block *ServedData::Find(int numDb) const
{
    const auto it = blocks_.find(numDb);
    return it == blocks_.end() ? nullptr : &it->second;
}

namespace {

bool InRange(size_t words, int start, int count)
{
    return start >= 0 && count > 0 && static_cast<size_t>(start) + static_cast<size_t>(count) <= words;
}

} // namespace

int ServedData::Read(int numDb, int start, int count, int *values, int sizeInBytes) const
{
    std::lock_guard<std::mutex> g(lock_);
    const Block *b = Find(numDb);
    if (!b)
        return kServedBadBlock;
    if (!InRange(b->words.size(), start, count))
        return kServedBadRange;
    if (!values || sizeInBytes < 0 || static_cast<size_t>(sizeInBytes) / sizeof(int) < static_cast<size_t>(count))
        return kServedBadBuffer;
    for (int k = 0; k < count; ++k)
        values[k] = b->words[static_cast<size_t>(start + k)];
    return 0;
}

int ServedData::Write(int numDb, int start, int count, const int *values, int sizeInBytes)
{
    std::lock_guard<std::mutex> g(lock_);
    const auto it = blocks_.find(numDb);
    if (it == blocks_.end())
        return kServedBadBlock;
    Block &b = it->second;
    if (!InRange(b.words.size(), start, count))
        return kServedBadRange;
    if (!values || sizeInBytes < 0 || static_cast<size_t>(sizeInBytes) / sizeof(int) < static_cast<size_t>(count))
        return kServedBadBuffer;
    for (int k = 0; k < count; ++k)
        b.words[static_cast<size_t>(start + k)] = static_cast<uint16_t>(values[k] & 0xFFFF);
    return 0;
}

uint8_t ServedData::Check(int numDb, int start, int count, int access) const
{
    std::lock_guard<std::mutex> g(lock_);
    const Block *b = Find(numDb);
    if (!b || (b->access & access) == 0)
        return kPlcNoBlock;
    return InRange(b->words.size(), start, count) ? 0 : kPlcRange;
}

uint8_t ServedData::Load(int numDb, int start, int count, Bytes &out) const
{
    std::lock_guard<std::mutex> g(lock_);
    const Block *b = Find(numDb);
    if (!b || (b->access & RK512_SERVE_READ) == 0)
        return kPlcNoBlock;
    if (!InRange(b->words.size(), start, count))
        return kPlcRange;
    out.clear();
    for (int k = 0; k < count; ++k) {
        const uint16_t w = b->words[static_cast<size_t>(start + k)];
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    return 0;
}

uint8_t ServedData::Store(int numDb, int start, const Bytes &bytes, uint8_t coordByte, uint8_t coordBit)
{
    std::lock_guard<std::mutex> g(lock_);
    const auto it = blocks_.find(numDb);
    if (it == blocks_.end() || (it->second.access & RK512_SERVE_WRITE) == 0)
        return kPlcNoBlock;
    Block &b = it->second;
    const int count = static_cast<int>((bytes.size() + 1) / 2);
    if (!InRange(b.words.size(), start, count))
        return kPlcRange;
    const bool flag = NamesFlag(coordByte, coordBit);
    if (flag && (flags_[coordByte] & (1u << coordBit)) != 0)
        return kPlcCoordFlag;
    for (size_t k = 0; k < bytes.size(); ++k) {
        uint16_t &w = b.words[static_cast<size_t>(start) + k / 2];
        w = k % 2 == 0 ? static_cast<uint16_t>((w & 0x00FF) | (bytes[k] << 8))
                       : static_cast<uint16_t>((w & 0xFF00) | bytes[k]);
    }
    if (flag)
        flags_[coordByte] = static_cast<uint8_t>(flags_[coordByte] | (1u << coordBit));
    return 0;
}

bool ServedData::FlagSet(int byte, int bit) const
{
    if (!NamesFlag(byte, bit))
        return false;
    std::lock_guard<std::mutex> g(lock_);
    return (flags_[byte] & (1u << bit)) != 0;
}

bool ServedData::ClearFlag(int byte, int bit)
{
    if (!NamesFlag(byte, bit))
        return false;
    std::lock_guard<std::mutex> g(lock_);
    flags_[byte] = static_cast<uint8_t>(flags_[byte] & ~(1u << bit));
    return true;
}

RK512ServedJob ServedData::Record(RK512ServedJob job)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        job.Sequence = ++sequence_;
        if (queue_.size() >= kQueueLimit)
            queue_.pop_front();
        queue_.push_back(job);
    }
    arrived_.notify_all();
    return job;
}

bool ServedData::Take(RK512ServedJob &job, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> g(lock_);
    const auto ready = [this] { return ending_ || !queue_.empty(); };
    // A look without a time-out does not go to sleep at all (callers look every cycle).
    if (!ready() && (timeoutMs == 0 || !arrived_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)))
        return false;
    if (ending_)
        return false;
    job = queue_.front();
    queue_.pop_front();
    return true;
}

void ServedData::Shutdown()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        ending_ = true;
    }
    arrived_.notify_all();
}

void ServedData::SetProc(short channel, RK512ServeProc proc, void *user)
{
    std::lock_guard<std::mutex> g(procLock_);
    channel_ = channel;
    proc_ = proc;
    user_ = user;
}

void ServedData::Report(const RK512ServedJob &job)
{
    RK512ServeProc proc;
    void *user;
    short channel;
    {
        std::lock_guard<std::mutex> g(procLock_);
        proc = proc_;
        user = user_;
        channel = channel_;
    }
    if (proc)
        proc(channel, &job, user);
}

} // namespace sondrik
