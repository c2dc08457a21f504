#pragma once
// Telnet (RFC 854) as a serial device server speaks it, with the COM port control option of
// RFC 2217: the decoder separates the data bytes from the commands in what arrives, the
// encoders build what goes out. Pure byte work without I/O, so it can be tested and
// fuzzed on its own.
#include "port/byte_string.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sondrik {

namespace telnet {
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;
constexpr uint8_t BINARY = 0;            // option: 8-bit transmission
constexpr uint8_t COM_PORT_OPTION = 44;  // option: RFC 2217
} // namespace telnet

namespace rfc2217 {
// Subcommands from the client; the server answers with the same number plus 100.
constexpr uint8_t SET_BAUDRATE = 1;
constexpr uint8_t SET_DATASIZE = 2;
constexpr uint8_t SET_PARITY = 3;
constexpr uint8_t SET_STOPSIZE = 4;
constexpr uint8_t SET_CONTROL = 5;
constexpr uint8_t PURGE_DATA = 12;
constexpr uint8_t kServerReply = 100;
// SET-PARITY values
constexpr uint8_t PARITY_NONE = 1, PARITY_ODD = 2, PARITY_EVEN = 3, PARITY_MARK = 4, PARITY_SPACE = 5;
// SET-STOPSIZE values
constexpr uint8_t STOPSIZE_1 = 1, STOPSIZE_2 = 2, STOPSIZE_1_5 = 3;
// SET-CONTROL values for the flow control of the line (both ways)
constexpr uint8_t CONTROL_FLOW_NONE = 1, CONTROL_FLOW_XONXOFF = 2, CONTROL_FLOW_HARDWARE = 3;
// PURGE-DATA: the access server's receive buffer (what the line sent us)
constexpr uint8_t PURGE_RECEIVE = 1;
} // namespace rfc2217

// One command taken out of the stream.
struct TelnetEvent {
    enum class Kind : uint8_t { Will, Wont, Do, Dont, Sub, Command };
    Kind kind = Kind::Command;
    uint8_t code = 0; // the option (Will ... Dont, Sub) or the command byte (Command)
    Bytes payload;    // Sub: what follows the option, doubled IACs made single

    bool operator==(const TelnetEvent &) const = default;
};

// Feed it the bytes as they come, in pieces of any size: a command split across two
// pieces is completed by the second. Data bytes (0xFF arrives doubled) go to `data`,
// every command to `events`. Subnegotiations longer than MaxSubLength are dropped whole.
class TelnetDecoder {
public:
    static constexpr size_t MaxSubLength = 64;

    void Feed(const uint8_t *in, size_t n, Bytes &data, std::vector<TelnetEvent> &events);
    void Reset();

private:
    enum class State : uint8_t { Data, Iac, Option, Sub, SubIac };
    void AfterIac(uint8_t b, Bytes &data, std::vector<TelnetEvent> &events);

    State state_ = State::Data;
    uint8_t verb_ = 0;
    Bytes sub_;
    bool subTooLong_ = false;
};

// Appends `n` data bytes to `out` with every 0xFF doubled.
void AppendTelnetData(Bytes &out, const uint8_t *in, size_t n);
// IAC verb option (verb: WILL, WONT, DO or DONT).
Bytes TelnetOption(uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION command value... IAC SE, with 0xFF in the value doubled.
Bytes ComPortCommand(uint8_t command, const Bytes &value);

} // namespace sondrik
