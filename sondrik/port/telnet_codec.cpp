#include "port/telnet_codec.h"

namespace sondrik {

using namespace telnet;

void TelnetDecoder::Reset()
{
    state_ = State::Data;
    verb_ = 0;
    sub_.clear();
    subTooLong_ = false;
}

void TelnetDecoder::AfterIac(uint8_t b, Bytes &data, std::vector<TelnetEvent> &events)
{
    switch (b) {
    case IAC:
        data.push_back(IAC);
        state_ = State::Data;
        break;
    case WILL:
    case WONT:
    case DO:
    case DONT:
        verb_ = b;
        state_ = State::Option;
        break;
    case SB:
        sub_.clear();
        subTooLong_ = false;
        state_ = State::Sub;
        break;
    default: // NOP, GA, a stray SE, ...: a command without data
        events.push_back(TelnetEvent{TelnetEvent::Kind::Command, b, {}});
        state_ = State::Data;
        break;
    }
}

void TelnetDecoder::Feed(const uint8_t *in, size_t n, Bytes &data, std::vector<TelnetEvent> &events)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        switch (state_) {
        case State::Data:
            if (b == IAC)
                state_ = State::Iac;
            else
                data.push_back(b);
            break;
        case State::Iac:
            AfterIac(b, data, events);
            break;
        case State::Option: {
            TelnetEvent::Kind k = TelnetEvent::Kind::Will;
            if (verb_ == WONT)
                k = TelnetEvent::Kind::Wont;
            else if (verb_ == DO)
                k = TelnetEvent::Kind::Do;
            else if (verb_ == DONT)
                k = TelnetEvent::Kind::Dont;
            events.push_back(TelnetEvent{k, b, {}});
            state_ = State::Data;
            break;
        }
        case State::Sub:
            if (b == IAC) {
                state_ = State::SubIac;
            } else if (sub_.size() < MaxSubLength) {
                sub_.push_back(b);
            } else {
                subTooLong_ = true;
            }
            break;
        case State::SubIac:
            if (b == IAC) { // a doubled 0xFF within the subnegotiation
                if (sub_.size() < MaxSubLength)
                    sub_.push_back(IAC);
                else
                    subTooLong_ = true;
                state_ = State::Sub;
            } else if (b == SE) {
                if (!sub_.empty() && !subTooLong_)
                    events.push_back(TelnetEvent{TelnetEvent::Kind::Sub, sub_[0], sub_.substr(1)});
                sub_.clear();
                state_ = State::Data;
            } else {
                // A command in the middle of a subnegotiation (a server that forgot the
                // IAC SE): the subnegotiation is dropped and the command taken as such.
                sub_.clear();
                AfterIac(b, data, events);
            }
            break;
        }
    }
}

void AppendTelnetData(Bytes &out, const uint8_t *in, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        out.push_back(in[i]);
        if (in[i] == IAC)
            out.push_back(IAC);
    }
}

Bytes TelnetOption(uint8_t verb, uint8_t option)
{
    return Bytes{IAC, verb, option};
}

Bytes ComPortCommand(uint8_t command, const Bytes &value)
{
    Bytes out{IAC, SB, COM_PORT_OPTION};
    AppendTelnetData(out, &command, 1);
    AppendTelnetData(out, value.data(), value.size());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

} // namespace sondrik
