#pragma once
// rk512 --trace: every chunk on the line with a time stamp, a direction arrow and its
// bytes in hex, and per telegram or control character a decoded line.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace rk512cli {

// Decodes the byte stream of one direction into control characters and telegrams.
class TelegramDecoder {
public:
    explicit TelegramDecoder(bool blockCheck) : blockCheck_(blockCheck) {}
    // Takes the next bytes; returns the decoded lines completed by them.
    std::vector<std::string> Feed(const unsigned char *data, int count);
    // The other side spoke: a telegram still open here was cut off. Returns its line, or "".
    std::string Interrupt();

private:
    bool Complete() const;
    std::string Describe() const;

    bool blockCheck_;
    bool inTelegram_ = false;
    bool awaitingBcc_ = false;
    std::vector<unsigned char> telegram_;
};

class TracePrinter {
public:
    TracePrinter(std::FILE *out, bool blockCheck);
    void Chunk(int direction, const unsigned char *data, int count);

private:
    std::FILE *out_;
    std::mutex lock_;
    std::chrono::steady_clock::time_point start_;
    TelegramDecoder received_, sent_;
};

} // namespace rk512cli
