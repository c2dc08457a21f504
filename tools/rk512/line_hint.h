#pragma once
// What the first bytes a partner sent say about it when the link fails: a raw tcp://
// connection to a port that speaks Telnet (an RFC 2217 port), or a device server that
// answers in words (busy with another client) instead of with the link procedure.
#include <mutex>
#include <string>
#include <vector>

namespace rk512cli {

class LineHint {
public:
    // Takes received bytes (in order).
    void Received(const unsigned char *data, int count);
    // A sentence for an error message, or "" when the bytes show nothing unusual.
    std::string Hint(const std::string &device) const;

private:
    static constexpr size_t kKept = 80;
    mutable std::mutex lock_;
    std::vector<unsigned char> first_;
};

// The device a channel opens: the given one, or the default of its port number.
std::string DeviceName(const std::string &device, int port);

} // namespace rk512cli
