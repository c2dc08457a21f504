#include "log.h"

#include "payload.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace gateway {

namespace {
std::mutex logMutex;
std::atomic<Level> maxLevel{Level::Info};

bool underJournal()
{
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

} // namespace

void setLogLevel(Level max)
{
    maxLevel = max;
}

void logLine(Level level, const std::string &text)
{
    if (level > maxLevel.load())
        return;
    static const char *const names[] = {"error", "warning", "info", "debug"};
    static const char *const priorities[] = {"<3>", "<4>", "<6>", "<7>"};
    const int l = static_cast<int>(level);
    std::string line = underJournal() ? priorities[l] : isoTime(std::chrono::system_clock::now()) + " ";
    line += names[l];
    line += ' ';
    for (const char c : text) // one line, whatever the text holds
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void RateLimitedLog::note(const std::string &text)
{
    long long dropped = 0;
    bool log = false;
    {
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ >= period_) {
            start_ = now;
            lines_ = 0;
            dropped = dropped_;
            dropped_ = 0;
        }
        log = lines_ < burst_;
        if (log)
            ++lines_;
        else
            ++dropped_;
    }
    if (dropped > 0)
        logLine(Level::Warning, std::to_string(dropped) + " more refused requests not logged");
    if (log)
        logLine(Level::Warning, text);
}

RateLimitedLog &refusals()
{
    static RateLimitedLog log;
    return log;
}

} // namespace gateway
