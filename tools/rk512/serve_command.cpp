#include "serve_command.h"

#include "sondrik.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rk512cli {

bool ParseServedBlock(const std::string &text, ServedBlockArg &out)
{
    if (text.size() < 3 || (text[0] != 'D' && text[0] != 'd') || (text[1] != 'B' && text[1] != 'b'))
        return false;
    char *end = nullptr;
    const long db = std::strtol(text.c_str() + 2, &end, 10);
    if (end == text.c_str() + 2 || *end != ':' || db < 1 || db > 255)
        return false;
    const char *w = end + 1;
    const long words = std::strtol(w, &end, 10);
    if (end == w || words < 1 || words > 2048)
        return false;
    short access = RK512_SERVE_READ | RK512_SERVE_WRITE;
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
    out = ServedBlockArg{static_cast<short>(db), static_cast<short>(words), access};
    return true;
}

int ServeBlocks(short ch, const std::vector<std::string> &blocks, bool json, const std::atomic<bool> &stop)
{
    for (const std::string &s : blocks) {
        ServedBlockArg block;
        if (!ParseServedBlock(s, block) || !RK512_DefineServedBlock(ch, block.db, block.words, block.access)) {
            std::fprintf(stderr, "rk512: bad served block %s (DBn:WORDS[:r|w|rw], n 1..255, 1..2048 words)\n",
                         s.c_str());
            return 2;
        }
    }
    if (!json)
        std::printf("serving %zu data block(s); Ctrl-C ends\n", blocks.size());
    std::fflush(stdout);
    while (!stop) {
        RK512ServedJob j{};
        if (!RK512_WaitServedJob(ch, &j, 200))
            continue;
        std::vector<int> values(static_cast<size_t>(j.Count > 0 ? j.Count : 0));
        const bool withValues =
            j.Error == 0 && !values.empty() &&
            RK512_ReadServedBlock(ch, j.NumDB, j.Start, j.Count, values.data(),
                                  static_cast<int>(values.size() * sizeof(int))) == 0;
        const char *what = j.Command == 'A' ? "SEND" : j.Command == 'E' ? "FETCH" : "?";
        if (json) {
            std::printf("{\"job\":%u,\"command\":\"%s\",\"db\":%d,\"start\":%d,\"count\":%d,\"error\":%d", j.Sequence,
                        what, j.NumDB, j.Start, j.Count, j.Error);
            if (j.CoordByte != 0xFF)
                std::printf(",\"coord_byte\":%u,\"coord_bit\":%u", j.CoordByte, j.CoordBit);
            if (withValues) {
                std::printf(",\"values\":[");
                for (size_t k = 0; k < values.size(); ++k)
                    std::printf("%s%d", k ? "," : "", values[k]);
                std::printf("]");
            }
            std::printf("}\n");
        } else {
            std::printf("#%u %s DB%d.DW%d n=%d", j.Sequence, what, j.NumDB, j.Start, j.Count);
            if (j.Error)
                std::printf("  refused, error number 0x%02X", j.Error);
            else if (withValues)
                for (int v : values)
                    std::printf(" %d", v);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}

} // namespace rk512cli
