/*
 * Turns block arguments into data blocks served on an already open channel, then prints the jobs
 * the PLC runs against them. ParseServedBlock takes one argument apart from left to right and
 * loads its initial words from the argument itself or from a file. ServeBlocks defines and fills
 * all blocks first, then loops: wait for a job, read the block's words back, print one line,
 * flush, and clear the coordination flag of an accepted SEND. That last order matters, because the
 * flag holds back the PLC's next SEND while the current words are being read and printed.
 */
#include "serve_command.h"

#include "sondrik.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>

namespace rk512cli {

namespace {

// Numbers (-32768..65535, decimal or 0x) separated by commas, and in a file also by white
// space or new lines, with `#` starting a comment to the end of its line; at most `max` of
// them, at least one.
bool ParseValues(const std::string &list, bool file, size_t max, std::vector<int> &values)
{
    std::string text = list;
    if (file) {
        // The erase stops before the newline, which stays behind to separate the last number of
        // this line from the first of the next.
        for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) {
            const size_t eol = text.find('\n', at);
            text.erase(at, eol == std::string::npos ? std::string::npos : eol - at);
        }
        for (char &c : text)
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                c = ',';
    }
    size_t at = 0;
    for (;;) {
        if (file)
            while (at < text.size() && text[at] == ',')
                ++at; // white space and empty lines separate as a comma does
        // Trailing separators may end a file once it has given a value. An empty file goes on to
        // strtol, which converts nothing, and is refused; so is a trailing or doubled comma in a
        // command line list.
        if (file && at == text.size() && !values.empty())
            return true;
        const char *p = text.c_str() + at;
        char *e = nullptr;
        // A number too long for a long comes back as LONG_MIN or LONG_MAX, so the range check
        // below refuses it too.
        const long v = std::strtol(p, &e, 0);
        if (e == p || v < -32768 || v > 65535 ||
            values.size() >= max)
            return false;
        values.push_back(static_cast<int>(v));
        at = static_cast<size_t>(e - text.c_str());
        if (at == text.size())
            return true;
        // Only a comma may follow a number, so 12abc is refused rather than read as 12.
        if (text[at] != ',')
            return false;
        ++at;
    }
}

// The whole of a small text file; false when it cannot be read or is far too long for a
// block's words.
bool ReadSmallFile(const std::string &path, std::string &out)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // The loop stops soon after 1048576 bytes have been passed, so a huge file is never held
    // whole; the size test after it then reports failure.
    constexpr size_t kMax = 1 << 20;
    out.clear();
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() <= kMax)
        out.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked before the file is closed.
    const bool ok = !std::ferror(f) && out.size() <= kMax;
    std::fclose(f);
    return ok;
}

} // namespace

// `out` is assigned only once everything has been accepted, so a refused text leaves it unchanged.
// `error` is set only for trouble with a file; other failures leave it as it was.
bool ParseServedBlock(const std::string &text, ServedBlockArg &out, std::string *error)
{
    if (text.size() < 3 || (text[0] != 'D' && text[0] != 'd') || (text[1] != 'B' && text[1] != 'b'))
        return false;
    char *end = nullptr;
    const long db = std::strtol(text.c_str() + 2, &end, 10);
    // The range is checked on the long, before the later cast to short could cut the number down.
    if (end == text.c_str() + 2 || *end != ':' || db < 1 || db > 255)
        return false;
    const char *w = end + 1;
    const long words = std::strtol(w, &end, 10);
    if (end == w || words < 1 || words > 2048)
        return false;
    short access = RK512_SERVE_READ | RK512_SERVE_WRITE;
    std::vector<int> values;
    std::string rest = end;
    // The values are split off at the first '=' before the access suffix is looked at, so a file
    // path may itself contain ':' or '='.
    if (const size_t eq = rest.find('='); eq != std::string::npos) {
        // The initial words, at most the block's size: a list, or @FILE.
        std::string list = rest.substr(eq + 1);
        rest.resize(eq);
        const bool file = !list.empty() && list[0] == '@';
        if (file) {
            // The path needs its own copy, since `list` is overwritten with the file's contents.
            const std::string path = list.substr(1);
            if (path.empty() || !ReadSmallFile(path, list)) {
                if (error)
                    *error = "cannot read " + path;
                return false;
            }
        }
        if (!ParseValues(list, file, static_cast<size_t>(words), values)) {
            if (error && file)
                *error = "the words in " + text.substr(text.find('@') + 1) +
                         " are not numbers -32768..65535 (at most the block's size)";
            return false;
        }
    }
    // From here `end` points into `rest`, which now holds only what stood between the size and the
    // '=': nothing, or a suffix such as ":r".
    end = rest.data();
    if (*end == ':') {
        const std::string a = end + 1;
        if (a == "r")
            access = RK512_SERVE_READ;
        else if (a == "w")
            access = RK512_SERVE_WRITE;
        else if (a != "rw")
            return false;
    } else if (*end) {
        return false;
    }
    out = ServedBlockArg{static_cast<short>(db), static_cast<short>(words), access, std::move(values)};
    return true;
}

namespace {

// The time a job was taken, UTC with milliseconds (ISO 8601).
std::string Now()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// A byte of 255 or a bit above 7 counts as no flag; this decides both whether the flag is printed
// and whether it is cleared.
bool NamesFlag(const RK512ServedJob &j)
{
    return j.CoordByte <= 254 && j.CoordBit <= 7;
}

} // namespace

int ServeBlocks(short ch, const std::vector<std::string> &blocks, bool json, const std::atomic<bool> &stop)
{
    for (const std::string &s : blocks) {
        ServedBlockArg block;
        std::string why;
        // The order of the conditions counts: the block must be parsed before it is defined, and
        // defined before its first words are written from word 0 on. Without initial values the
        // write is skipped.
        if (!ParseServedBlock(s, block, &why) || !RK512_DefineServedBlock(ch, block.db, block.words, block.access) ||
            (!block.values.empty() &&
             RK512_WriteServedBlock(ch, block.db, 0, static_cast<short>(block.values.size()), block.values.data(),
                                    static_cast<int>(block.values.size() * sizeof(int))) != 0)) {
            // `why` is filled only for file trouble; a malformed argument or a refusal by the
            // library gets the general line with the syntax.
            if (!why.empty())
                std::fprintf(stderr, "rk512: served block %s: %s\n", s.c_str(), why.c_str());
            else
                std::fprintf(stderr,
                             "rk512: bad served block %s (DBn:WORDS[:r|w|rw][=v0,v1,...|=@FILE], n 1..255, "
                             "1..2048 words, values -32768..65535)\n",
                             s.c_str());
            return 2;
        }
    }
    if (!json)
        std::printf("serving %zu data block(s); Ctrl-C ends\n", blocks.size());
    std::fflush(stdout);
    // A wait that ends without a job returns here, so `stop` is noticed even while the PLC is
    // silent.
    while (!stop) {
        RK512ServedJob j{};
        if (!RK512_WaitServedJob(ch, &j, 200))
            continue;
        const std::string time = Now();
        // The unconfirmed mark shares the Error field with the error number. It is masked out so
        // that a job carried out but not confirmed still counts as error 0 and shows its values.
        const int error = j.Error & ~RK512_SERVED_UNCONFIRMED;
        const bool unconfirmed = (j.Error & RK512_SERVED_UNCONFIRMED) != 0;
        // A negative count becomes 0 here; cast directly to size_t it would ask for a gigantic
        // vector.
        std::vector<int> values(static_cast<size_t>(j.Count > 0 ? j.Count : 0));
        // The words come from the served block, not from the job. If reading them fails, the job
        // is still printed, just without values.
        const bool withValues =
            error == 0 && !values.empty() &&
            RK512_ReadServedBlock(ch, j.NumDB, j.Start, j.Count, values.data(),
                                  static_cast<int>(values.size() * sizeof(int))) == 0;
        const char *what = j.Command == 'A' ? "SEND" : j.Command == 'E' ? "FETCH" : "?";
        if (json) {
            // The object is printed in pieces on one line; members that do not apply are left out
            // instead of being set to null.
            std::printf("{\"job\":%u,\"time\":\"%s\",\"command\":\"%s\",\"db\":%d,\"start\":%d,\"count\":%d,"
                        "\"error\":%d",
                        j.Sequence, time.c_str(), what, j.NumDB, j.Start, j.Count, error);
            if (unconfirmed)
                std::printf(",\"unconfirmed\":true");
            if (NamesFlag(j))
                std::printf(",\"coord_byte\":%u,\"coord_bit\":%u", j.CoordByte, j.CoordBit);
            if (withValues) {
                std::printf(",\"values\":[");
                for (size_t k = 0; k < values.size(); ++k)
                    std::printf("%s%d", k ? "," : "", values[k]);
                std::printf("]");
            }
            std::printf("}\n");
        } else {
            std::printf("%s #%u %s DB%d.DW%d n=%d", time.c_str(), j.Sequence, what, j.NumDB, j.Start, j.Count);
            if (NamesFlag(j))
                std::printf(" flag %u.%u", j.CoordByte, j.CoordBit);
            if (error)
                std::printf("  refused, error number 0x%02X", error);
            else if (withValues)
                for (int v : values)
                    std::printf(" %d", v);
            if (unconfirmed)
                std::printf("  (the PLC did not confirm the reaction)");
            std::printf("\n");
        }
        // The flush has to come before the flag is cleared, and it hands each job to a reading
        // pipe at once.
        std::fflush(stdout);
        // The data is out: the PLC may send the next one.
        if (j.Command == 'A' && error == 0 && NamesFlag(j))
            RK512_ClearCoordFlag(ch, j.CoordByte, j.CoordBit);
    }
    return 0;
}

} // namespace rk512cli
