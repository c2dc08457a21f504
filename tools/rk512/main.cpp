// rk512: read, write and poll S5 PLC operands from the shell through the public C API.
#include "line_hint.h"
#include "operand.h"
#include "serve_command.h"
#include "sondrik.h"
#include "trace_print.h"
#include "typed_value.h"
#include "value_format.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace rk512cli;

namespace {

const char *kUsage =
    "usage: rk512 [options] read OPERAND [COUNT] | read OPERAND OPERAND ...\n"
    "       rk512 [options] write OPERAND=VALUE ...\n"
    "       rk512 [options] poll [OPERAND...] [--cycles N] [--write OPERAND=VALUE]... [--config FILE]\n"
    "                                          (operands and writes in any format: DB10.DD4:KG,\n"
    "                                          --write MW10:KF=-2; a value's words in one telegram)\n"
    "       rk512 [options] serve DBn:WORDS[:r|w|rw][=v0,v1,...|=@FILE]...\n"
    "                                          (the PLC's own SEND and FETCH jobs)\n"
    "       rk512 formats                         (the S5 data formats)\n"
    "operands: DBn.DWm EBn ABn MBn EWn AWn MWn Tn Zn PEn PAn; bits Mn.b En.b An.b DBn.DWm.b;\n"
    "          a data format after a colon: DB10.DD4 (double word), DB10.DD4:KG, DB10.DW0:KC16, MW10:KF\n"
    "values: decimal or 0x hex; KH hex, KF signed word, KT 123.2 (timers), KZ 42 (counters);\n"
    "        bytes -128..255, words -32768..65535, anything else is refused\n"
    "options:\n"
    "  --device PATH      serial device, tcp://HOST:PORT (raw) or rfc2217://HOST:PORT, or an\n"
    "                     Ethernet CP: s5tcp://HOST:PORT[,WRITEPORT] or\n"
    "                     s5iso://HOST[:PORT]?local=TSAP&remote=TSAP (FETCH/WRITE)\n"
    "                     (default: /dev/ttyS<port-1>, so /dev/ttyS0 with neither\n"
    "                     --device nor --port)\n"
    "  --port N           COM port number (default 1)\n"
    "  --baud N           baud rate (default 9600)\n"
    "  --parity P         none|odd|even|mark|space (default even)\n"
    "  --no-bcc           3964 without block check character (default: 3964R)\n"
    "  --timeout MS       link time-out (default 1000)\n"
    "  --attempts N       attempts per telegram (default 2)\n"
    "  --reset MS         pause of a link reset (default 1000)\n"
    "  --scan MS          poll: pause after each polling telegram (default: the library's, 10)\n"
    "  --periphery        read the periphery before inputs and outputs\n"
    "  --max-data N       data bytes per telegram, longer jobs in continuation\n"
    "                     telegrams (128 for a real CP; default 0: one telegram)\n"
    "  --format F         values as dec|kf|hex|bin|s5 (default: timers KT, counters KZ,\n"
    "                     the rest decimal); --hex is --format hex; or words read and\n"
    "                     written in an S5 format: kh ky km kc<n> kt kz kg dd dw32\n"
    "  --json             one JSON object per line for each value, write and poll cycle\n"
    "  --symbols FILE     operands by their symbols from FILE: the STEP 5 assignment list\n"
    "                     (.seq) or CSV/TSV of operand, symbol, comment, format\n"
    "  --trace            show every chunk on the line, decoded, on stderr\n"
    "  --channel N        channel 0..255 (default 0)\n"
    "  --version          the versions of rk512 and of the library\n"
    "exit status: 0 done, 1 a failure on the line (for poll: an item never read or a write\n"
    "not acknowledged or refused), 2 a usage error\n";

struct Options {
    std::string device;
    short port = 1;
    unsigned baud = 9600;
    unsigned char parity = 2;
    bool bcc = true;
    int timeout = 1000;
    short attempts = 2;
    int reset = 1000;
    int scan = -1; // -1: the channel's (the library's default unless a loaded file says otherwise)
    bool periphery = false;
    short maxData = -1; // -1: leave the channel's setting (a loaded file's) as it is
    Format format = Format::Auto;
    int typedFormat = 0; // --format kg ...: RK512_FORMAT_* and its length (KC)
    int typedLength = 0;
    bool json = false;
    bool trace = false;
    short channel = 0;
    // poll
    long cycles = -1;
    std::vector<std::string> writes;
    std::string config;
    std::string symbols;
    std::vector<std::string> args;
};

std::atomic<bool> g_interrupted{false};

void OnSignal(int)
{
    g_interrupted = true;
}

bool ParseLong(const char *s, long lo, long hi, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || errno || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// A usage error with its reason on one line.
int Bad(const std::string &why)
{
    std::fprintf(stderr, "rk512: %s (rk512 --help shows the usage)\n", why.c_str());
    return 2;
}

int Usage(const char *why = nullptr)
{
    if (why)
        std::fprintf(stderr, "rk512: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

bool ParseArgs(int argc, char **argv, Options &o, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        long n = 0;
        if (a == "--device") {
            const char *v = value("--device");
            if (!v)
                return false;
            o.device = v;
        } else if (a == "--port" || a == "--baud" || a == "--timeout" || a == "--attempts" || a == "--reset" ||
                   a == "--channel" || a == "--cycles" || a == "--max-data" || a == "--scan") {
            const char *v = value(a.c_str());
            const long hi = a == "--port"       ? 256
                            : a == "--channel"  ? 255
                            : a == "--attempts" ? 100
                            : a == "--max-data" ? 1024
                                                : 2147483647L;
            if (!v || !ParseLong(v, a == "--port" ? 1 : 0, hi, n)) {
                error = "bad value for " + a;
                return false;
            }
            if (a == "--port")
                o.port = static_cast<short>(n);
            else if (a == "--baud")
                o.baud = static_cast<unsigned>(n);
            else if (a == "--timeout")
                o.timeout = static_cast<int>(n);
            else if (a == "--attempts")
                o.attempts = static_cast<short>(n);
            else if (a == "--reset")
                o.reset = static_cast<int>(n);
            else if (a == "--scan")
                o.scan = static_cast<int>(n);
            else if (a == "--channel")
                o.channel = static_cast<short>(n);
            else if (a == "--max-data")
                o.maxData = static_cast<short>(n);
            else
                o.cycles = n;
        } else if (a == "--parity") {
            const char *v = value("--parity");
            if (!v)
                return false;
            const std::string p = v;
            const char *names[] = {"none", "odd", "even", "mark", "space"};
            bool found = false;
            for (unsigned char k = 0; k < 5; ++k)
                if (p == names[k]) {
                    o.parity = k;
                    found = true;
                }
            if (!found) {
                error = "bad parity " + p + " (none, odd, even, mark or space)";
                return false;
            }
        } else if (a == "--no-bcc") {
            o.bcc = false;
        } else if (a == "--periphery") {
            o.periphery = true;
        } else if (a == "--hex") {
            o.format = Format::Hex;
        } else if (a == "--format") {
            const char *v = value("--format");
            if (!v)
                return false;
            if (!ParseFormat(v, o.format) && !ParseTypedFormat(v, o.typedFormat, o.typedLength)) {
                error = std::string("bad format ") + v +
                        " (auto, dec, kf, hex, bin or s5; or kh, ky, km, kc<n>, kt, kz, kg, dd, dw32)";
                return false;
            }
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--symbols") {
            const char *v = value("--symbols");
            if (!v)
                return false;
            o.symbols = v;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--write") {
            const char *v = value("--write");
            if (!v)
                return false;
            o.writes.push_back(v);
        } else if (a == "--config") {
            const char *v = value("--config");
            if (!v)
                return false;
            o.config = v;
        } else if (a == "-h" || a == "--help") {
            error = "";
            return false;
        } else if (a.rfind("--", 0) == 0) {
            error = "unknown option " + a;
            return false;
        } else {
            o.args.push_back(a);
        }
    }
    return true;
}

// `v` is the value of the operand's byte or word; a bit shows as 0 or 1.
std::string Show(const Options &o, const Operand &op, int v)
{
    return op.bit >= 0 ? std::to_string(Visible(op, v)) : FormatValue(op.type, v, o.format);
}

// One JSON line: "op" and the operand, then the given members.
void JsonLine(const char *what, const Operand &op, const std::string &members)
{
    std::printf("{\"op\":\"%s\",\"operand\":%s,%s}\n", what, JsonString(FormatOperand(op)).c_str(), members.c_str());
}

std::string JsonValue(const Options &o, const Operand &op, int v)
{
    return "\"value\":" + std::to_string(Visible(op, v)) + ",\"text\":" + JsonString(Show(o, op, v));
}

std::string JsonError(int code)
{
    return "\"error\":" + std::to_string(code) + ",\"message\":" + JsonString(ErrorSentence(code));
}

std::unique_ptr<TracePrinter> g_trace;
// The device the channel opened, and what its partner's first bytes say about it.
std::string g_device;
LineHint g_hint;

// A failure names the device it happened on and, where the partner's bytes show why the
// link procedure got nowhere (Telnet on a raw connection, a device server's words), says so.
int Fail(int code)
{
    std::fprintf(stderr, "error %d: %s (device %s)\n", code, ErrorSentence(code).c_str(), g_device.c_str());
    const std::string hint = g_hint.Hint(g_device);
    if (!hint.empty())
        std::fprintf(stderr, "rk512: %s\n", hint.c_str());
    return 1;
}

void RK512_CALL OnTrace(short, int direction, const unsigned char *data, int count, void *)
{
    if (direction == RK512_TRACE_RECEIVED)
        g_hint.Received(data, count);
    if (g_trace)
        g_trace->Chunk(direction, data, count);
}

// Applies the options to the channel and opens its port.
bool OpenChannel(const Options &o, bool applyParams = true)
{
    const short ch = o.channel;
    if (o.trace)
        g_trace = std::make_unique<TracePrinter>(stderr, o.bcc);
    RK512_SetTraceProc(ch, OnTrace, nullptr);
    g_device = o.config.empty() || !o.device.empty() ? DeviceName(o.device, o.port) : "set in " + o.config;
    if (!o.device.empty() && !RK512_SetCommDevice(ch, o.device.c_str())) {
        std::fprintf(stderr, "rk512: cannot use device %s\n", o.device.c_str());
        return false;
    }
    if (applyParams) {
        if (!RK512_SetComm(ch, o.port, o.baud, o.parity, 8, 0, 0)) {
            std::fprintf(stderr, "rk512: line settings refused (baud 110..921600)\n");
            return false;
        }
        RK512CommParam cp{};
        RK512_GetCommParam(ch, &cp);
        RK512_SetParam(ch, o.timeout, o.scan >= 0 ? o.scan : cp.TimeScan, o.reset, o.attempts, o.bcc, o.periphery);
    } else if (o.scan >= 0) {
        RK512CommParam cp{};
        RK512_GetCommParam(ch, &cp);
        cp.TimeScan = o.scan;
        RK512_SetCommParam(ch, cp);
    }
    if (o.maxData >= 0 && !RK512_SetTelegramDataLimit(ch, o.maxData)) {
        std::fprintf(stderr, "rk512: --max-data must be 0 or an even number 2..1024\n");
        return false;
    }
    if (!RK512_OpenComm(ch)) {
        std::string why(static_cast<size_t>(std::max(0, RK512_GetPortErrorText(ch, nullptr, 0))) + 1, '\0');
        why.resize(static_cast<size_t>(std::max(0, RK512_GetPortErrorText(ch, why.data(), static_cast<int>(why.size())))));
        if (why.empty())
            why = "the port is open or polling runs";
        std::fprintf(stderr, "rk512: cannot open the serial port: %s\n", why.c_str());
        return false;
    }
    return true;
}

// The words of one value in one SEND.
int WriteWords(short ch, const Operand &op, const std::vector<int> &words)
{
    const auto n = static_cast<short>(words.size());
    if (n == 1)
        return RK512_DirectWriteData(ch, op.type, op.db, op.number, words[0]);
    return RK512_DirectWriteWords(ch, op.type, op.db, op.number, n, words.data(),
                                  static_cast<int>(words.size() * sizeof(int)));
}

// A read of COUNT values of an S5 format: one telegram for all their words.
int CmdReadTyped(const Options &o, const TypedOperand &t)
{
    long count = 1;
    if (o.args.size() == 3 && !ParseLong(o.args[2].c_str(), 1, 255 / t.words, count))
        return Bad("COUNT must be 1.." + std::to_string(255 / t.words) + " values of " + std::to_string(t.words) +
                   " words, not '" + o.args[2] + "'");
    if (!OpenChannel(o))
        return 1;
    const int n = static_cast<int>(count) * t.words;
    std::vector<int> values(static_cast<size_t>(n));
    const int code = n == 1 ? RK512_DirectReadData(o.channel, t.op.type, t.op.db, t.op.number, values.data())
                            : RK512_DirectMultiReadData(o.channel, t.op.type, t.op.db, t.op.number,
                                                        static_cast<short>(n), values.data(),
                                                        static_cast<int>(values.size() * sizeof(int)));
    RK512_CloseComm(o.channel);
    if (code != 0) {
        if (o.json)
            std::printf("{\"op\":\"read\",\"operand\":%s,%s}\n", JsonString(Label(t)).c_str(),
                        JsonError(code).c_str());
        return Fail(code);
    }
    for (long i = 0; i < count; ++i) {
        const TypedOperand at = Next(t, static_cast<int>(i));
        const auto first = values.begin() + i * t.words;
        const std::vector<int> words(first, first + t.words);
        if (o.json)
            std::printf("{\"op\":\"read\",\"operand\":%s,\"value\":%s,\"text\":%s}\n",
                        JsonString(Label(at)).c_str(), JsonValue(at, words).c_str(),
                        JsonString(Text(at, words)).c_str());
        else
            std::printf("%s = %s\n", Label(at).c_str(), Text(at, words).c_str());
    }
    return 0;
}

int CmdRead(const Options &o)
{
    if (o.args.size() >= 3 && (o.args.size() > 3 || o.args[2].find_first_not_of("0123456789") != std::string::npos)) {
        // read OPERAND OPERAND ...: each alone, in turn
        for (size_t i = 1; i < o.args.size(); ++i) {
            Options one = o;
            one.args = {"read", o.args[i]};
            if (const int r = CmdRead(one); r != 0)
                return r;
        }
        return 0;
    }
    if (o.args.size() < 2 || o.args.size() > 3)
        return Bad("read takes OPERAND [COUNT] or OPERAND OPERAND ...");
    std::string why;
    if (const auto t = ParseTypedOperand(o.args[1], o.typedFormat, o.typedLength, why))
        return CmdReadTyped(o, *t);
    if (!why.empty())
        return Bad(why);
    const auto op = ParseOperandOrBit(o.args[1], &why);
    long count = 1;
    if (!op)
        return Bad(why);
    if (o.args.size() == 3 && !ParseLong(o.args[2].c_str(), 1, op->bit >= 0 ? 1 : 255, count))
        return Bad(std::string(op->bit >= 0 ? "a bit is read alone: COUNT 1" : "COUNT must be 1..255") + ", not '" +
                   o.args[2] + "'");
    if (!OpenChannel(o))
        return 1;
    std::vector<int> values(static_cast<size_t>(count));
    int code;
    if (count == 1)
        code = RK512_DirectReadData(o.channel, op->type, op->db, op->number, values.data());
    else
        code = RK512_DirectMultiReadData(o.channel, op->type, op->db, op->number, static_cast<short>(count),
                                         values.data(), static_cast<int>(values.size() * sizeof(int)));
    RK512_CloseComm(o.channel);
    if (code != 0) {
        if (o.json)
            JsonLine("read", *op, JsonError(code));
        return Fail(code);
    }
    for (long i = 0; i < count; ++i) {
        const Operand at = Offset(*op, static_cast<int>(i));
        const int v = values[static_cast<size_t>(i)];
        if (o.json)
            JsonLine("read", at, JsonValue(o, at, v));
        else
            std::printf("%s = %s\n", FormatOperand(at).c_str(), Show(o, at, v).c_str());
    }
    return 0;
}

int CmdWrite(const Options &o)
{
    if (o.args.size() < 2)
        return Bad("write takes OPERAND=VALUE ...");
    struct Write {
        Operand op;
        int v = 0;
        std::optional<TypedOperand> typed; // an S5 format: all its words in one SEND
        std::vector<int> words;
    };
    std::vector<Write> writes;
    for (size_t i = 1; i < o.args.size(); ++i) {
        std::string why;
        const std::string &a = o.args[i];
        const auto eq = a.find('=');
        if (eq != std::string::npos) {
            if (const auto t = ParseTypedOperand(a.substr(0, eq), o.typedFormat, o.typedLength, why)) {
                const auto words = Words(*t, a.substr(eq + 1), why);
                if (!words)
                    return Bad(why);
                writes.push_back({t->op, 0, t, *words});
                continue;
            }
            if (!why.empty())
                return Bad(why);
        }
        const auto w = ParseAssignment(a, &why);
        if (!w)
            return Bad(why);
        writes.push_back({w->first, w->second, std::nullopt, {}});
    }
    if (!OpenChannel(o))
        return 1;
    int result = 0;
    for (auto &[op, v, typed, words] : writes) {
        if (typed) {
            const int code = WriteWords(o.channel, op, words);
            if (code != 0) {
                if (o.json)
                    std::printf("{\"op\":\"write\",\"operand\":%s,%s}\n", JsonString(Label(*typed)).c_str(),
                                JsonError(code).c_str());
                std::fprintf(stderr, "%s: ", Label(*typed).c_str());
                result = Fail(code);
                break;
            }
            if (o.json)
                std::printf("{\"op\":\"write\",\"operand\":%s,\"value\":%s,\"text\":%s,\"error\":0}\n",
                            JsonString(Label(*typed)).c_str(), JsonValue(*typed, words).c_str(),
                            JsonString(Text(*typed, words)).c_str());
            else
                std::printf("%s := %s\n", Label(*typed).c_str(), Text(*typed, words).c_str());
            continue;
        }
        int code = 0;
        if (op.bit >= 0) {
            // A bit: read-modify-write of its byte or word. What the PLC changes in the other
            // bits between the read and the write is overwritten.
            int whole = 0;
            code = RK512_DirectReadData(o.channel, op.type, op.db, op.number, &whole);
            v = v ? whole | (1 << op.bit) : whole & ~(1 << op.bit);
        }
        if (code == 0)
            code = RK512_DirectWriteData(o.channel, op.type, op.db, op.number, v);
        if (code != 0) {
            if (o.json)
                JsonLine("write", op, JsonError(code));
            std::fprintf(stderr, "%s: ", FormatOperand(op).c_str());
            result = Fail(code);
            break;
        }
        if (o.json)
            JsonLine("write", op, JsonValue(o, op, v) + ",\"error\":0");
        else
            std::printf("%s := %s\n", FormatOperand(op).c_str(), Show(o, op, v).c_str());
    }
    RK512_CloseComm(o.channel);
    return result;
}

const char *StateName(int s)
{
    static const char *names[] = {"none", "read", "read requested", "write requested", "written"};
    return (s >= 0 && s <= 4) ? names[s] : "?";
}

// Waits until every item of the page has been read afresh, a whole polling cycle has run
// since the request (an item the PLC refused shows its error instead of being waited
// for), the time-out has passed or Ctrl-C came (a signal cuts the pause short, and the
// pause is at most 20 ms).
void WaitPageRead(short ch, size_t items, unsigned waitMs)
{
    const int first = RK512_PollCycles(ch);
    RK512_WaitPageRead(ch, 0); // requests a read of every item of the page
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(waitMs);
    while (!g_interrupted && std::chrono::steady_clock::now() - start < limit) {
        size_t read = 0;
        for (size_t i = 0; i < items; ++i)
            read += RK512_GetState(ch, static_cast<short>(i)) == 1;
        // The cycle under way at the request may have begun before it; the next one ran
        // the whole table since.
        if (read == items || ((RK512_PollCycles(ch) - first) & 0x7FFFFFFF) >= 2)
            return;
        usleep(20000);
    }
}

// One operand of a poll: a plain operand or bit (one item), or a value of an S5 format
// whose words are neighbouring items, fetched in one telegram and read at once.
struct PollEntry {
    Operand op;
    std::optional<TypedOperand> typed;
    short first = 0; // its first item
    int items = 1;
};

std::string EntryName(const PollEntry &e)
{
    return e.typed ? Label(*e.typed) : FormatOperand(e.op);
}

// The entry's words as the items hold them, all at once (never half of one telegram's).
std::vector<int> EntryWords(short ch, const PollEntry &e)
{
    std::vector<int> words(static_cast<size_t>(e.items), 0);
    RK512_GetValues(ch, e.first, static_cast<short>(e.items), words.data(),
                    static_cast<int>(words.size() * sizeof(int)));
    return words;
}

// "value" and "text" of JSON, and the table's text, of the entry's words.
std::string EntryJson(const Options &o, const PollEntry &e, const std::vector<int> &words)
{
    if (e.typed)
        return "\"value\":" + JsonValue(*e.typed, words) + ",\"text\":" + JsonString(Text(*e.typed, words));
    return JsonValue(o, e.op, words[0]);
}

std::string EntryText(const Options &o, const PollEntry &e, const std::vector<int> &words)
{
    return e.typed ? Text(*e.typed, words) : Show(o, e.op, words[0]);
}

// The first error among the entry's items (0 when none).
int EntryError(short ch, const PollEntry &e)
{
    for (int k = 0; k < e.items; ++k)
        if (const int err = RK512_GetErrorValue(ch, static_cast<short>(e.first + k)); err != 0)
            return err;
    return 0;
}

// An item never read so far shows no value: "-" in the table, null in JSON.
void PrintTable(const Options &o, const std::vector<PollEntry> &entries, const std::vector<bool> &everRead, long cycle,
                bool tty)
{
    const short ch = o.channel;
    if (o.json) {
        std::string items;
        for (size_t i = 0; i < entries.size(); ++i) {
            const PollEntry &e = entries[i];
            const std::string value = everRead[i] ? EntryJson(o, e, EntryWords(ch, e))
                                                  : std::string("\"value\":null,\"text\":null");
            items += std::string(i ? "," : "") + "{\"operand\":" + JsonString(EntryName(e)) + "," + value +
                     ",\"state\":" + JsonString(StateName(RK512_GetState(ch, e.first))) + "," +
                     JsonError(EntryError(ch, e)) + "}";
        }
        const int last = RK512_LastErrorCode(ch);
        std::printf("{\"op\":\"poll\",\"cycle\":%ld,\"online\":%s,\"error\":%d,\"last_error\":%d,"
                    "\"last_message\":%s,\"errors\":%d,\"cycle_ms\":%d,\"items\":[%s]}\n",
                    cycle, RK512_IsOnLine(ch) ? "true" : "false", RK512_ErrorCode(ch), last,
                    JsonString(ErrorSentence(last)).c_str(), RK512_ErrorCount(ch), RK512_ElapsedTime(ch),
                    items.c_str());
        std::fflush(stdout);
        return;
    }
    if (tty)
        std::printf("\033[H\033[J");
    std::printf("cycle %ld  on-line %s  error %d  last error %d  errors %d  cycle time %d ms\n", cycle,
                RK512_IsOnLine(ch) ? "yes" : "no", RK512_ErrorCode(ch), RK512_LastErrorCode(ch),
                RK512_ErrorCount(ch), RK512_ElapsedTime(ch));
    // Columns as wide as their widest entry.
    std::vector<std::string> names, values;
    int nameWidth = 14, valueWidth = 10;
    for (size_t i = 0; i < entries.size(); ++i) {
        names.push_back(EntryName(entries[i]));
        values.push_back(everRead[i] ? EntryText(o, entries[i], EntryWords(ch, entries[i])) : "-");
        nameWidth = std::max(nameWidth, static_cast<int>(names.back().size()));
        valueWidth = std::max(valueWidth, static_cast<int>(values.back().size()));
    }
    std::printf("%-4s %-*s %-*s %-16s %s\n", "#", nameWidth, "operand", valueWidth, "value", "state", "error");
    for (size_t i = 0; i < entries.size(); ++i)
        std::printf("%-4zu %-*s %-*s %-16s %d\n", i, nameWidth, names[i].c_str(), valueWidth, values[i].c_str(),
                    StateName(RK512_GetState(ch, entries[i].first)), EntryError(ch, entries[i]));
    std::fflush(stdout);
}

// Adds the entry's items (ReadMode 2: polled; 1: read once) and returns it; nullopt when
// the library refuses one.
std::optional<PollEntry> AddEntry(short ch, const Operand &op, const std::optional<TypedOperand> &typed, short mode)
{
    PollEntry e{op, typed, static_cast<short>(RK512_ItemsCount(ch)), typed ? typed->words : 1};
    for (int k = 0; k < e.items; ++k) {
        const Operand at = typed ? Offset(typed->op, k) : op;
        if (RK512_AddItem(ch, 0, at.type, at.db, at.number, mode) != e.first + k)
            return std::nullopt;
    }
    return e;
}

int CmdPoll(const Options &o)
{
    const short ch = o.channel;
    std::vector<PollEntry> entries;
    bool applyParams = true;
    if (!o.config.empty()) {
        if (!RK512_Load(ch, o.config.c_str())) {
            std::fprintf(stderr, "rk512: cannot load %s\n", o.config.c_str());
            return 1;
        }
        // The file's line and protocol settings reach the port through the setters.
        CommSetting cs{};
        RK512CommParam cp{};
        RK512_GetCommSetting(ch, &cs);
        RK512_GetCommParam(ch, &cp);
        RK512_SetCommSetting(ch, cs);
        RK512_SetCommParam(ch, cp);
        applyParams = false;
        for (int i = 0; i < RK512_ItemsCount(ch); ++i) {
            const short idx = static_cast<short>(i);
            const Operand op{static_cast<short>(RK512_GetType(ch, idx)), static_cast<short>(RK512_GetNumDB(ch, idx)),
                             static_cast<short>(RK512_GetNumDW(ch, idx))};
            entries.push_back(PollEntry{op, std::nullopt, idx, 1});
        }
    }
    for (size_t i = 1; i < o.args.size(); ++i) {
        std::string why;
        const auto typed = ParseTypedOperand(o.args[i], o.typedFormat, o.typedLength, why);
        std::optional<Operand> op = typed ? std::optional<Operand>(typed->op) : std::nullopt;
        if (!typed && !why.empty())
            return Bad(why);
        if (!typed && !(op = ParseOperandOrBit(o.args[i], &why)))
            return Bad(why);
        const auto e = AddEntry(ch, *op, typed, 2);
        if (!e)
            return Bad("operand refused: " + o.args[i]);
        entries.push_back(*e);
    }
    // Writes: the entry and the words of its value (one item, or all of a format's words
    // queued at once so that they go out in one SEND).
    std::vector<std::pair<size_t, std::vector<int>>> writes;
    for (const auto &w : o.writes) {
        std::string why;
        const auto eq = w.find('=');
        std::optional<TypedOperand> typed;
        std::vector<int> words;
        Operand op{};
        if (eq != std::string::npos)
            typed = ParseTypedOperand(w.substr(0, eq), o.typedFormat, o.typedLength, why);
        if (typed) {
            const auto v = Words(*typed, w.substr(eq + 1), why);
            if (!v)
                return Bad(why);
            words = *v;
            op = typed->op;
        } else {
            if (!why.empty())
                return Bad(why);
            const auto a = ParseAssignment(w, &why);
            if (!a)
                return Bad(why);
            if (a->first.bit >= 0)
                return Bad("poll --write takes no bits; write " + FormatOperand(a->first) + " with rk512 write");
            op = a->first;
            words = {a->second};
        }
        std::optional<size_t> at;
        for (size_t i = 0; i < entries.size(); ++i) {
            const PollEntry &e = entries[i];
            const bool sameOp = e.op.bit < 0 && e.op.type == op.type && e.op.db == op.db && e.op.number == op.number;
            if (sameOp && (typed ? e.typed && e.typed->format == typed->format && e.typed->length == typed->length
                                 : !e.typed))
                at = i;
        }
        if (!at) {
            const auto e = AddEntry(ch, op, typed, 1);
            if (!e)
                return Bad("operand refused: " + w);
            entries.push_back(*e);
            at = entries.size() - 1;
        }
        writes.emplace_back(*at, words);
    }
    if (entries.empty())
        return Bad("poll needs operands, --write or --config");
    // Ctrl-C is ours before the first telegram goes out.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    if (!OpenChannel(o, applyParams))
        return 1;
    if (!RK512_StartPolling(ch)) {
        RK512_CloseComm(ch);
        std::fprintf(stderr, "rk512: cannot start polling\n");
        return 1;
    }
    const unsigned waitMs = static_cast<unsigned>(o.timeout) * 4 + 1000;
    int result = 0;
    for (const auto &[i, words] : writes) {
        const PollEntry &e = entries[i];
        bool acknowledged = false;
        if (e.items == 1)
            acknowledged = RK512_WaitWriteValue(ch, e.first, words[0], waitMs);
        else // all its words queued at once: one SEND
            acknowledged = RK512_SetValues(ch, e.first, static_cast<short>(e.items), words.data(),
                                           static_cast<int>(words.size() * sizeof(int))) == e.items &&
                           RK512_WaitPageWrite(ch, waitMs);
        const int err = EntryError(ch, e);
        if (o.json)
            std::printf("{\"op\":\"write\",\"operand\":%s,%s,\"acknowledged\":%s,%s}\n",
                        JsonString(EntryName(e)).c_str(), EntryJson(o, e, words).c_str(),
                        acknowledged ? "true" : "false", JsonError(err).c_str());
        else
            std::printf("%s := %s  %s\n", EntryName(e).c_str(), EntryText(o, e, words).c_str(),
                        !acknowledged ? "not acknowledged (still pending)" : err ? ErrorSentence(err).c_str() : "written");
        if (!acknowledged || err)
            result = 1;
    }
    const bool tty = !o.json && !o.trace && isatty(STDOUT_FILENO) != 0;
    const long cycles = o.cycles >= 0 ? o.cycles : (writes.empty() ? -1 : 0);
    const size_t items = static_cast<size_t>(RK512_ItemsCount(ch));
    std::vector<bool> itemRead(items, false), everRead(entries.size(), false);
    bool polled = false;
    for (long cycle = 1; (cycles < 0 || cycle <= cycles) && !g_interrupted; ++cycle) {
        WaitPageRead(ch, items, waitMs); // every item of the page read afresh (or the time-out)
        if (g_interrupted && cycle > 1)
            break;
        polled = true;
        for (size_t i = 0; i < items; ++i)
            if (RK512_GetState(ch, static_cast<short>(i)) == 1)
                itemRead[i] = true;
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto first = itemRead.begin() + entries[i].first;
            everRead[i] = std::all_of(first, first + entries[i].items, [](bool r) { return r; });
        }
        PrintTable(o, entries, everRead, cycle, tty);
        // Refresh about five times a second.
        for (int i = 0; i < 20 && !g_interrupted && (cycles < 0 || cycle < cycles); ++i)
            usleep(10000);
    }
    if (!g_interrupted) {
        // Switch every item off first: each switch waits for a running exchange, so the stop
        // below breaks off no telegram and leaves the PLC no reply that the next command meets.
        for (size_t i = 0; i < items; ++i)
            RK512_SetReadMode(ch, static_cast<short>(i), 0);
    }
    RK512_StopPolling(ch);
    RK512_CloseComm(ch);
    // A script learns of an item that never came, also when Ctrl-C came before the first
    // cycle was over.
    const bool judged = polled || (g_interrupted && cycles != 0);
    for (size_t i = 0; judged && i < entries.size(); ++i)
        if (!everRead[i]) {
            const int err = EntryError(ch, entries[i]);
            std::fprintf(stderr, "rk512: %s was never read (error %d: %s; device %s)\n", EntryName(entries[i]).c_str(),
                         err, ErrorSentence(err).c_str(), g_device.c_str());
            result = 1;
        }
    const std::string hint = g_hint.Hint(g_device);
    if (result && !hint.empty())
        std::fprintf(stderr, "rk512: %s\n", hint.c_str());
    return result;
}

// A symbol of the table as its operand ("Tank_level" -> "DB10.DD4:KG"); an operand that is
// no symbol stays as it is. False with the reason naming the file.
bool Resolve(const std::string &file, std::string &text, std::string &why)
{
    const int n = RK512_SymbolOperand(file.c_str(), text.c_str(), nullptr, 0);
    std::string out(static_cast<size_t>(n >= 0 ? n : -1 - n) + 1, '\0');
    const int r = RK512_SymbolOperand(file.c_str(), text.c_str(), out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(r >= 0 ? r : -1 - r));
    if (r >= 0) {
        text = out;
        return true;
    }
    short t = 0, d = 0, a = 0;
    int f = 0, l = 0;
    if (out.find(": no symbol '") != std::string::npos &&
        RK512_ParseValueOperand(text.c_str(), &t, &d, &a, &f, &l) == RK512_OPERAND_OK)
        return true;
    why = out;
    return false;
}

// Every operand of the command line (also left of '=' in writes) through the symbol table.
bool ResolveSymbols(Options &o, std::string &why)
{
    if (o.symbols.empty() || o.args.empty() || (o.args[0] != "read" && o.args[0] != "write" && o.args[0] != "poll"))
        return true;
    const auto one = [&](std::string &arg, bool assignment) {
        const auto eq = assignment ? arg.find('=') : std::string::npos;
        std::string left = arg.substr(0, eq);
        if (!Resolve(o.symbols, left, why))
            return false;
        arg = left + (eq == std::string::npos ? "" : arg.substr(eq));
        return true;
    };
    for (size_t i = 1; i < o.args.size(); ++i) {
        if (o.args[0] == "read" && i == 2 && o.args.size() == 3 && !o.args[2].empty() &&
            o.args[2].find_first_not_of("0123456789") == std::string::npos)
            continue; // COUNT
        if (!one(o.args[i], o.args[0] == "write"))
            return false;
    }
    for (auto &w : o.writes)
        if (!one(w, true))
            return false;
    return true;
}

int Run(Options &o)
{
    std::string why;
    if (!ResolveSymbols(o, why)) {
        std::fprintf(stderr, "rk512: %s\n", why.c_str());
        return 2;
    }
    const std::string cmd = o.args[0];
    if (cmd == "read")
        return CmdRead(o);
    if (cmd == "formats") {
        std::fputs(FormatsTable().c_str(), stdout);
        return 0;
    }
    if (cmd == "write")
        return CmdWrite(o);
    if (cmd == "poll")
        return CmdPoll(o);
    if (cmd == "serve") {
        if (o.args.size() < 2)
            return Bad("serve needs at least one block, e.g. DB20:64");
        if (!OpenChannel(o))
            return 1;
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        const int r = ServeBlocks(o.channel, std::vector<std::string>(o.args.begin() + 1, o.args.end()), o.json,
                                  g_interrupted);
        RK512_CloseComm(o.channel);
        return r;
    }
    return Bad("unknown command " + cmd + " (read, write, poll or serve)");
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            const int v = RK512_GetVersion();
            std::printf("rk512 %s (library %d.%d.%d)\n", SONDRIK_VERSION_STRING, v / 10000, v / 100 % 100, v % 100);
            return 0;
        }
    }
    if (!ParseArgs(argc, argv, o, error))
        return error.empty() ? Usage() : Bad(error);
    if (o.args.empty())
        return Usage();
    const int result = Run(o);
    RK512_SetTraceProc(o.channel, nullptr, nullptr);
    return result;
}
