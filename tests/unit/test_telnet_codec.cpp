// The Telnet/RFC 2217 codec and the device names of a serial device server: pure byte and
// text work, tables of cases.
#include "port/net_address.h"
#include "port/telnet_codec.h"

#include <gtest/gtest.h>

using namespace sondrik;
using K = TelnetEvent::Kind;

namespace {

Bytes B(std::initializer_list<uint8_t> l = {})
{
    return l.size() ? Bytes(l.begin(), l.end()) : Bytes(); // an empty list may have no storage
}

struct DecodeCase {
    const char *name;
    Bytes in;
    Bytes data;
    std::vector<TelnetEvent> events;
};

} // namespace

TEST(TelnetDecoder, SeparatesDataFromCommandsWhateverThePieces)
{
    const DecodeCase cases[] = {
        {"plain data", B({0x02, 0x10, 0x03, 0x00}), B({0x02, 0x10, 0x03, 0x00}), {}},
        {"doubled 0xFF is one data byte", B({0x00, 0xFF, 0xFF, 0x10}), B({0x00, 0xFF, 0x10}), {}},
        {"four 0xFF are two", B({0xFF, 0xFF, 0xFF, 0xFF}), B({0xFF, 0xFF}), {}},
        {"option requests between data bytes",
         B({0x10, 0xFF, 0xFD, 0x2C, 0x02, 0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x01, 0xFF, 0xFE, 0x03, 0x03}),
         B({0x10, 0x02, 0x03}),
         {{K::Do, 44, {}}, {K::Will, 0, {}}, {K::Wont, 1, {}}, {K::Dont, 3, {}}}},
        {"NOP and GA are commands without data", B({0x41, 0xFF, 0xF1, 0x42, 0xFF, 0xF9}), B({0x41, 0x42}),
         {{K::Command, 0xF1, {}}, {K::Command, 0xF9, {}}}},
        {"subnegotiation with a doubled 0xFF in its value",
         B({0x10, 0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0xFF, 0xFF, 0x80, 0xFF, 0xF0, 0x02}), B({0x10, 0x02}),
         {{K::Sub, 44, B({0x65, 0x00, 0x00, 0xFF, 0x80})}}},
        {"line state notification amid a telegram", B({0x00, 0xFF, 0xFA, 0x2C, 0x6A, 0x60, 0xFF, 0xF0, 0x00}),
         B({0x00, 0x00}), {{K::Sub, 44, B({0x6A, 0x60})}}},
        {"empty subnegotiation is dropped", B({0xFF, 0xFA, 0xFF, 0xF0, 0x07}), B({0x07}), {}},
        {"a command inside a subnegotiation ends it", B({0xFF, 0xFA, 0x2C, 0x01, 0xFF, 0xFD, 0x00, 0x09}),
         B({0x09}), {{K::Do, 0, {}}}},
        {"an 0xFF inside a subnegotiation that is then ended", B({0xFF, 0xFA, 0x2C, 0xFF, 0xFF, 0xFF, 0xF0}), B(),
         {{K::Sub, 44, B({0xFF})}}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and cut at every position: a command split across two reads is completed.
        for (size_t cut = 0; cut <= c.in.size(); ++cut) {
            TelnetDecoder d;
            Bytes data;
            std::vector<TelnetEvent> events;
            d.Feed(c.in.data(), cut, data, events);
            d.Feed(c.in.data() + cut, c.in.size() - cut, data, events);
            EXPECT_EQ(data, c.data) << "cut at " << cut;
            EXPECT_EQ(events, c.events) << "cut at " << cut;
        }
    }
}

TEST(TelnetDecoder, OverlongSubnegotiationIsDroppedAndTheStreamGoesOn)
{
    TelnetDecoder d;
    Bytes in = B({0xFF, 0xFA, 0x2C});
    in.append(TelnetDecoder::MaxSubLength + 10, 0x55);
    in += B({0xFF, 0xFF, 0xFF, 0xF0, 0x10, 0xFF, 0xFF});
    Bytes data;
    std::vector<TelnetEvent> events;
    d.Feed(in.data(), in.size(), data, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(data, B({0x10, 0xFF}));
    // Reset forgets a half-read command.
    d.Feed(B({0xFF}).data(), 1, data, events);
    d.Reset();
    data.clear();
    d.Feed(B({0xFB, 0x01}).data(), 2, data, events);
    EXPECT_EQ(data, B({0xFB, 0x01}));
}

TEST(TelnetEncoder, DoublesIacInDataAndSubnegotiationValues)
{
    Bytes out;
    const Bytes telegram = B({0x00, 0x00, 0x41, 0x44, 0xFF, 0x10, 0x10, 0xFF, 0xFF});
    AppendTelnetData(out, telegram.data(), telegram.size());
    EXPECT_EQ(out, B({0x00, 0x00, 0x41, 0x44, 0xFF, 0xFF, 0x10, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(TelnetOption(telnet::WILL, telnet::COM_PORT_OPTION), B({0xFF, 0xFB, 0x2C}));
    // SET-BAUDRATE 0x0000FFFF: the value's 0xFF bytes travel doubled.
    EXPECT_EQ(ComPortCommand(rfc2217::SET_BAUDRATE, B({0x00, 0x00, 0xFF, 0xFF})),
              B({0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
    EXPECT_EQ(ComPortCommand(rfc2217::PURGE_DATA, B({rfc2217::PURGE_RECEIVE})),
              B({0xFF, 0xFA, 0x2C, 0x0C, 0x01, 0xFF, 0xF0}));
    // What the encoder makes, the decoder takes back.
    TelnetDecoder d;
    Bytes data;
    std::vector<TelnetEvent> events;
    d.Feed(out.data(), out.size(), data, events);
    EXPECT_EQ(data, telegram);
}

TEST(NetAddress, ParsesTheDeviceNamesAndSaysWhatIsWrong)
{
    struct Case {
        const char *device;
        bool ok;
        NetAddress::Scheme scheme;
        const char *host;
        uint16_t port;
        const char *why; // part of the reason given
    };
    using S = NetAddress::Scheme;
    const Case cases[] = {
        {"tcp://127.0.0.1:4001", true, S::Raw, "127.0.0.1", 4001, ""},
        {"rfc2217://localhost:2217", true, S::Rfc2217, "localhost", 2217, ""},
        {"RFC2217://[::1]:65535", true, S::Rfc2217, "::1", 65535, ""},
        {"tcp://[fe80::1%eth0]:1", false, S::Raw, "", 0, "IPv6"},
        {"tcp://localhost:1", true, S::Raw, "localhost", 1, ""},
        {"tcp://127.0.0.1:0", false, S::Raw, "", 0, "outside 1 ... 65535"},
        {"tcp://127.0.0.1:65536", false, S::Raw, "", 0, "outside 1 ... 65535"},
        {"tcp://127.0.0.1:123456", false, S::Raw, "", 0, "malformed port"},
        {"tcp://127.0.0.1:-1", false, S::Raw, "", 0, "malformed port"},
        {"tcp://127.0.0.1:", false, S::Raw, "", 0, "malformed port"},
        {"tcp://127.0.0.1", false, S::Raw, "", 0, "no port"},
        {"tcp://:4001", false, S::Raw, "", 0, "no host"},
        {"tcp://", false, S::Raw, "", 0, "no port"},
        {"tcp://::1:4001", false, S::Raw, "", 0, "brackets"},
        {"tcp://[::1:4001", false, S::Raw, "", 0, "IPv6"},
        {"tcp://[::1]4001", false, S::Raw, "", 0, "no port"},
        {"tcp://127.0. 0.1:4001", false, S::Raw, "", 0, "malformed host"},
        {"tcp://127.0.0.1:4001/x", false, S::Raw, "", 0, "malformed port"},
        {"udp://127.0.0.1:4001", false, S::Raw, "", 0, "unknown scheme"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_TRUE(IsNetworkDevice(c.device));
        NetAddress a;
        std::string why;
        ASSERT_EQ(ParseNetAddress(c.device, a, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(a.scheme, c.scheme);
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    for (const char *serial : {"/dev/ttyS0", "\\\\.\\COM3", "/tmp/a://b", "", "://x"})
        EXPECT_FALSE(IsNetworkDevice(serial)) << serial;
}
