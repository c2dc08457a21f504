#pragma once
// One line per event on stderr. Under journald (JOURNAL_STREAM set) each line starts with its
// priority ("<4>warning ..."), which the journal takes; elsewhere with the UTC time.
#include <chrono>
#include <mutex>
#include <string>

namespace gateway {

enum class Level { Error, Warning, Info, Debug };

void logLine(Level, const std::string &text);
void setLogLevel(Level max);

// Warnings that outside clients can cause at any rate (refused requests): at most `burst`
// lines a period, then one line saying how many more there were.
class RateLimitedLog {
public:
    explicit RateLimitedLog(int burst = 10, std::chrono::seconds period = std::chrono::seconds(10))
        : burst_(burst), period_(period)
    {
    }
    void note(const std::string &text);

private:
    int burst_;
    std::chrono::seconds period_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_{};
    int lines_ = 0;
    long long dropped_ = 0;
};

// The one for refused requests.
RateLimitedLog &refusals();

} // namespace gateway
