/*
 * Plays the partner at the far end of a line from a script, on a simulated clock. Send, Silence
 * and AwaitOurs queue steps; Available and Take read the bytes that are due, and Write records our
 * output and can release a partner waiting for it. No real time is waited out: AwaitInput and Pass
 * move clockUs_ and use up silences. A registry shared by the process finds lines by name.
 */
#include "port/memory_line.h"

#include <algorithm>
#include <map>

namespace sondrik {

void MemoryLine::Send(const Bytes &bytes)
{
    if (bytes.empty())
        return;
    std::lock_guard<std::mutex> g(lock_);
    script_.push_back(Step{Step::Kind::Bytes, bytes, 0});
}

void MemoryLine::Silence(uint32_t ms)
{
    std::lock_guard<std::mutex> g(lock_);
    // Kept in microseconds, 20 ms as 20000; widened first so that the product cannot overflow.
    script_.push_back(Step{Step::Kind::Silence, {}, uint64_t{ms} * 1000});
}

void MemoryLine::AwaitOurs()
{
    std::lock_guard<std::mutex> g(lock_);
    script_.push_back(Step{Step::Kind::AwaitOurs, {}, 0});
}

Bytes MemoryLine::Sent() const
{
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

Bytes MemoryLine::TakeSent()
{
    std::lock_guard<std::mutex> g(lock_);
    Bytes out;
    out.swap(sent_);
    return out;
}

size_t MemoryLine::Writes() const
{
    std::lock_guard<std::mutex> g(lock_);
    return writes_;
}

bool MemoryLine::ScriptDone() const
{
    std::lock_guard<std::mutex> g(lock_);
    return script_.empty();
}

uint32_t MemoryLine::NowMs() const
{
    return static_cast<uint32_t>(NowMicros() / 1000);
}

uint64_t MemoryLine::NowMicros() const
{
    std::lock_guard<std::mutex> g(lock_);
    return clockUs_;
}

// Expects lock_ to be held. head_ counts the bytes already read of the front step, so it returns
// to 0 with each step removed. An AwaitOurs step stays; Write removes it.
void MemoryLine::DropUsed()
{
    while (!script_.empty()) {
        const Step &s = script_.front();
        const bool used = (s.kind == Step::Kind::Bytes && head_ >= s.bytes.size()) ||
                          (s.kind == Step::Kind::Silence && s.us == 0);
        if (!used)
            return;
        script_.pop_front();
        head_ = 0;
    }
}

size_t MemoryLine::Available()
{
    std::lock_guard<std::mutex> g(lock_);
    DropUsed();
    size_t n = 0;
    // Only the first block can be partly read: with head_ at 3, blocks of 8 and 4 bytes count 5 +
    // 4 = 9.
    size_t skip = head_;
    for (const Step &s : script_) {
        if (s.kind == Step::Kind::Silence && s.us == 0)
            continue; // run out during a pause already
        if (s.kind != Step::Kind::Bytes)
            break;
        n += s.bytes.size() - skip;
        skip = 0;
    }
    return n;
}

size_t MemoryLine::Take(Bytes &acc, size_t limit)
{
    std::lock_guard<std::mutex> g(lock_);
    size_t taken = 0;
    // DropUsed after each round lets one call read on across adjoining blocks and spent silences.
    for (DropUsed(); taken < limit && !script_.empty() && script_.front().kind == Step::Kind::Bytes; DropUsed()) {
        const Bytes &b = script_.front().bytes;
        const size_t n = std::min(limit - taken, b.size() - head_);
        acc.append(b, head_, n);
        head_ += n;
        taken += n;
    }
    return taken;
}

bool MemoryLine::AwaitInput(uint64_t timeoutUs)
{
    std::lock_guard<std::mutex> g(lock_);
    uint64_t left = timeoutUs;
    for (DropUsed(); !script_.empty(); DropUsed()) {
        Step &s = script_.front();
        if (s.kind == Step::Kind::Bytes)
            return true;
        if (s.kind == Step::Kind::AwaitOurs)
            break; // the partner waits for us, we for it: the wait runs out
        const uint64_t quiet = std::min(left, s.us);
        s.us -= quiet;
        left -= quiet;
        clockUs_ += quiet;
        // With a limit of 10000, a silence of 4000 moves the clock by 4000 and bytes behind it
        // give true. A silence exactly as long as the limit gives false; the next call finds the
        // bytes at once.
        if (left == 0)
            return false;
    }
    clockUs_ += left;
    return false;
}

void MemoryLine::Pass(uint64_t us)
{
    std::lock_guard<std::mutex> g(lock_);
    clockUs_ += us;
    // The partner's silences run meanwhile; what it sends after them waits to be read.
    for (auto it = script_.begin(); us > 0 && it != script_.end(); ++it) {
        if (it->kind == Step::Kind::Silence) {
            const uint64_t quiet = std::min(us, it->us);
            // Pass(5000) over a silence of 3000, some bytes and a silence of 4000 leaves silences
            // of 0 and 2000.
            it->us -= quiet;
            us -= quiet;
        } else if (it->kind == Step::Kind::AwaitOurs) {
            break;
        }
    }
    DropUsed();
}

void MemoryLine::Write(const Bytes &data)
{
    std::lock_guard<std::mutex> g(lock_);
    sent_ += data;
    ++writes_;
    DropUsed();
    // One write releases at most one AwaitOurs, and only if nothing but silences stands before it.
    // Unread bytes hold it back; the silences stay and must still run.
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        if (it->kind == Step::Kind::AwaitOurs) {
            if (it == script_.begin())
                head_ = 0;
            script_.erase(it);
            break;
        }
        if (it->kind != Step::Kind::Silence)
            break;
    }
}

namespace {

std::mutex &RegistryLock()
{
    static std::mutex m;
    return m;
}

std::map<std::string, std::shared_ptr<MemoryLine>> &Registry()
{
    static std::map<std::string, std::shared_ptr<MemoryLine>> r;
    return r;
}

constexpr char kPrefix[] = "mem:";

} // namespace

// A name already in use keeps its first line, and the call returns false.
bool RegisterMemoryLine(const std::string &name, std::shared_ptr<MemoryLine> line)
{
    if (name.empty() || !line)
        return false;
    std::lock_guard<std::mutex> g(RegistryLock());
    return Registry().emplace(name, std::move(line)).second;
}

void UnregisterMemoryLine(const std::string &name)
{
    std::lock_guard<std::mutex> g(RegistryLock());
    Registry().erase(name);
}

std::shared_ptr<MemoryLine> FindMemoryLine(const std::string &device)
{
    if (device.rfind(kPrefix, 0) != 0)
        return nullptr;
    std::lock_guard<std::mutex> g(RegistryLock());
    // sizeof counts the terminating zero, hence the - 1: "mem:a" looks up "a".
    const auto it = Registry().find(device.substr(sizeof kPrefix - 1));
    return it == Registry().end() ? nullptr : it->second;
}

} // namespace sondrik
