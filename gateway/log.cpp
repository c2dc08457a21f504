#include "log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace gateway {

namespace {
std::mutex logMutex;
std::atomic<Level> maxLevel{Level::Info};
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
    std::string line = names[static_cast<int>(level)];
    line += ' ';
    for (const char c : text) // one line, whatever the text holds
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const std::lock_guard lock(logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace gateway
