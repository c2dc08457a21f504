#include "line_tracer.h"

#include "payload.h"
#include "trace_print.h"

namespace gateway {

using Clock = std::chrono::steady_clock;

LineTracer::LineTracer(short channel, bool blockCheck)
    : channel_(channel), sent_(std::make_unique<rk512cli::TelegramDecoder>(blockCheck)),
      received_(std::make_unique<rk512cli::TelegramDecoder>(blockCheck))
{
}

LineTracer::~LineTracer() = default;

void LineTracer::request(Clock::time_point until)
{
    const std::lock_guard lock(mutex_);
    until_ = until;
}

bool LineTracer::apply()
{
    bool want = false;
    bool installed = false;
    {
        const std::lock_guard lock(mutex_);
        want = until_ != Clock::time_point{} && Clock::now() < until_;
        if (!want)
            until_ = {};
        installed = installed_;
    }
    if (want != installed) {
        // Outside the lock: the call waits for a running call of the procedure, which takes it.
        RK512_SetTraceProc(channel_, want ? &LineTracer::onChunk : nullptr, want ? this : nullptr);
        const std::lock_guard lock(mutex_);
        installed_ = want;
    }
    return want;
}

void LineTracer::remove()
{
    RK512_SetTraceProc(channel_, nullptr, nullptr);
    const std::lock_guard lock(mutex_);
    installed_ = false;
    until_ = {};
}

void RK512_CALL LineTracer::onChunk(short, int direction, const unsigned char *data, int count, void *user)
{
    if (data && count > 0)
        static_cast<LineTracer *>(user)->chunk(direction, data, count);
}

void LineTracer::chunk(int direction, const unsigned char *data, int count)
{
    const bool sent = direction == RK512_TRACE_SENT;
    const auto now = Clock::now();
    const std::string ts = isoTime(std::chrono::system_clock::now());
    const std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    // The other side spoke: a telegram still open in this direction was cut off.
    const std::string cut = (sent ? *received_ : *sent_).Interrupt();
    if (!cut.empty())
        lines.push_back(cut);
    for (auto &l : (sent ? *sent_ : *received_).Feed(data, count))
        lines.push_back(std::move(l));
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        windowLines_ = 0;
    }
    for (auto &l : lines) {
        TraceLine line{ts, sent, std::move(l)};
        recent_.push_back(line);
        if (recent_.size() > kRecent)
            recent_.pop_front();
        if (windowLines_ >= kLinesPerSecond) {
            ++dropped_;
            continue;
        }
        ++windowLines_;
        pending_.push_back(std::move(line));
    }
}

std::vector<TraceLine> LineTracer::take(long long &dropped)
{
    const std::lock_guard lock(mutex_);
    std::vector<TraceLine> out;
    out.swap(pending_);
    dropped = dropped_;
    dropped_ = 0;
    return out;
}

std::deque<TraceLine> LineTracer::recent() const
{
    const std::lock_guard lock(mutex_);
    return recent_;
}

} // namespace gateway
