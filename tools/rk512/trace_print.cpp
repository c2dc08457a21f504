/*
 * Prints every chunk of line traffic with its time, direction and hex bytes, followed by the
 * control characters and telegrams found in it. TracePrinter keeps one TelegramDecoder per
 * direction, because a telegram may be spread over several chunks and the decoder must remember
 * the open part. For each chunk the opposite decoder is interrupted first, then the chunk is
 * printed and fed to its own decoder. Feed collects bytes until Complete sees the end mark, and
 * Describe turns the collected telegram into a line.
 */
#include "trace_print.h"

#include "sondrik.h"

namespace rk512cli {

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03, DLE = 0x10, NAK = 0x15;

std::string Hex(const unsigned char *data, size_t count)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

// A data byte 0x10 travels doubled, so 10 10 05 becomes 10 05. Only the second byte of a pair is
// skipped; four in a row give two.
std::vector<unsigned char> Undouble(const std::vector<unsigned char> &in)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == DLE && i + 1 < in.size() && in[i + 1] == DLE)
            ++i;
    }
    return out;
}

// "DB10 DW0", "MB7", "T5" ... from the header's area letter, block and start.
std::string Area(unsigned char letter, int db, int start)
{
    switch (letter) {
    case 'D': return "DB" + std::to_string(db) + " DW" + std::to_string(start);
    case 'T': return "T" + std::to_string(start);
    case 'Z': return "Z" + std::to_string(start);
    case 'E': case 'A': case 'M': case 'P':
        return std::string(1, static_cast<char>(letter)) + "B" + std::to_string(start);
    default: {
        char buf[24];
        // The longest result takes 22 bytes with its terminator (7 + 2 + 1 + 11 + 1), which fits
        // the buffer.
        std::snprintf(buf, sizeof buf, "area 0x%02X %d", letter, start);
        return buf;
    }
    }
}

} // namespace

bool TelegramDecoder::Complete() const
{
    // The end mark's DLE is the odd one of the run of DLEs before ETX.
    const size_t n = telegram_.size();
    if (n < 2 || telegram_[n - 1] != ETX || telegram_[n - 2] != DLE)
        return false;
    // Doubled data gives an even run: 10 10 03 is a data byte 10 followed by 03, and the telegram
    // goes on. In 10 10 10 03 the run is 3, so the last DLE belongs to the end mark.
    size_t run = 0;
    while (run < n - 1 && telegram_[n - 2 - run] == DLE)
        ++run;
    return run % 2 == 1;
}

// Call it only when telegram_ ends in DLE ETX, plus the check byte if there is one; the sizes
// subtracted here rely on that.
std::string TelegramDecoder::Describe() const
{
    std::vector<unsigned char> body(telegram_.begin(), telegram_.end() - (blockCheck_ ? 1 : 0));
    body.resize(body.size() - 2); // DLE ETX
    const std::vector<unsigned char> t = Undouble(body);
    // A command has a header of ten bytes after undoubling. The count is high byte first, so 01 00
    // means 256, and a SEND's data starts at index 10.
    if (t.size() >= 10 && t[0] == 0 && t[1] == 0 && (t[2] == 'E' || t[2] == 'A')) {
        const bool fetch = t[2] == 'E';
        std::string s = std::string(fetch ? "FETCH " : "SEND ") + Area(t[3], t[4], t[5]) +
                        " n=" + std::to_string(t[6] * 256 + t[7]);
        if (!fetch && t.size() > 10)
            s += " data " + Hex(t.data() + 10, t.size() - 10);
        return s;
    }
    // A reaction begins with three zero bytes, where a command has its letter in the third. The
    // fourth is the error number, and data follows only from index 4.
    if (t.size() >= 4 && t[0] == 0 && t[1] == 0 && t[2] == 0) {
        if (t[3] != 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "reaction err 0x%02X", t[3]);
            return buf;
        }
        return t.size() > 4 ? "reaction ok, data " + Hex(t.data() + 4, t.size() - 4) : "reaction ok";
    }
    return "telegram of " + std::to_string(t.size()) + " bytes";
}

std::vector<std::string> TelegramDecoder::Feed(const unsigned char *data, int count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        const unsigned char b = data[i];
        // This test comes first because the check byte can have any value, including that of STX
        // or DLE, and must not be taken for a control character.
        if (awaitingBcc_) {
            awaitingBcc_ = false;
            telegram_.push_back(b);
            lines.push_back(Describe());
            telegram_.clear();
            continue;
        }
        if (!inTelegram_) {
            if (b == STX) {
                lines.push_back("STX");
                continue;
            }
            if (b == NAK) {
                lines.push_back("NAK");
                continue;
            }
            if (b == DLE) {
                // The pair is joined only within one chunk; a NAK arriving in the next chunk gets
                // its own line.
                if (i + 1 < count && data[i + 1] == NAK) {
                    lines.push_back("DLE NAK");
                    ++i;
                } else {
                    lines.push_back("DLE");
                }
                continue;
            }
            // Any other byte outside a telegram opens one and is stored as its first byte. From
            // then on STX, NAK and DLE are collected as contents.
            inTelegram_ = true;
        }
        telegram_.push_back(b);
        if (Complete()) {
            inTelegram_ = false;
            if (blockCheck_) {
                awaitingBcc_ = true;
            } else {
                lines.push_back(Describe());
                telegram_.clear();
            }
        }
    }
    return lines;
}

std::string TelegramDecoder::Interrupt()
{
    // A telegram that lacks only its check byte is still open, although inTelegram_ is already
    // false.
    if (!inTelegram_ && !awaitingBcc_)
        return {};
    const size_t n = telegram_.size();
    inTelegram_ = awaitingBcc_ = false;
    telegram_.clear();
    return "incomplete telegram (" + std::to_string(n) + " bytes)";
}

TracePrinter::TracePrinter(std::FILE *out, bool blockCheck)
    : out_(out), start_(std::chrono::steady_clock::now()), received_(blockCheck), sent_(blockCheck)
{
}

void TracePrinter::Chunk(int direction, const unsigned char *data, int count)
{
    // The lock covers the decoders as well as the output, so chunks reported from different
    // threads neither mix their lines nor disturb the decoding state.
    std::lock_guard<std::mutex> g(lock_);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    const bool sent = direction == RK512_TRACE_SENT;
    // Traffic in this direction ends an open telegram of the other one; its line is printed before
    // the chunk that cut it off.
    const std::string cut = (sent ? received_ : sent_).Interrupt();
    if (!cut.empty())
        std::fprintf(out_, "%14s %s\n", "", cut.c_str());
    std::fprintf(out_, "%10.3f ms %s %s\n", ms, sent ? "-->" : "<--", Hex(data, static_cast<size_t>(count)).c_str());
    for (const auto &line : (sent ? sent_ : received_).Feed(data, count))
        std::fprintf(out_, "%14s %s\n", "", line.c_str());
    std::fflush(out_);
}

} // namespace rk512cli
