#include "line_hint.h"

#include <algorithm>

namespace rk512cli {

void LineHint::Received(const unsigned char *data, int count)
{
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < count && first_.size() < kKept; ++i)
        first_.push_back(data[i]);
}

namespace {

// IAC followed by WILL, WONT, DO, DONT or SB: the start of a Telnet negotiation. A partner
// of the link procedure begins with STX, DLE or NAK, never with 0xFF.
bool StartsWithTelnet(const std::vector<unsigned char> &b)
{
    return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xFA || (b[1] >= 0xFB && b[1] <= 0xFE));
}

// Printable text (a line of words), as a device server sends when it turns a client away.
std::string Words(const std::vector<unsigned char> &b)
{
    std::string text;
    for (unsigned char c : b) {
        if (c == '\r' || c == '\n') {
            if (!text.empty())
                break;
            continue;
        }
        if (c < 0x20 || c > 0x7E)
            return "";
        text += static_cast<char>(c);
    }
    return text.size() >= 4 && std::count(text.begin(), text.end(), ' ') >= 1 ? text : "";
}

} // namespace

std::string LineHint::Hint(const std::string &device) const
{
    std::lock_guard<std::mutex> g(lock_);
    const bool raw = device.rfind("tcp://", 0) == 0;
    if (StartsWithTelnet(first_))
        return raw ? "the device server speaks Telnet here (RFC 2217): use rfc2217:// instead of tcp://, or "
                     "the server's raw port"
                   : "the partner sent Telnet negotiation instead of the link procedure";
    const std::string words = Words(first_);
    if (!words.empty())
        return "the partner answered with text, \"" + words +
               "\" (a device server busy with another client, or not a PLC line)";
    return "";
}

std::string DeviceName(const std::string &device, int port)
{
    if (!device.empty())
        return device;
#ifdef _WIN32
    return "COM" + std::to_string(port);
#else
    return "/dev/ttyS" + std::to_string(port - 1);
#endif
}

} // namespace rk512cli
