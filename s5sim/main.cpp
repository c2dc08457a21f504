// s5sim: serve an S5 PLC simulator on a pseudo-terminal or a serial device until SIGINT or
// SIGTERM.
#include "s5sim/simulator.h"
#include "sondrik.h" // the version
#include "s5sim/tcp_listener.h"
#include "s5sim/values.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

void Usage(FILE *to)
{
    std::fputs("usage: s5sim (--pty | --device PATH | --listen tcp:[HOST:]PORT) [--fetch-write PORT[,PORT2] | --iso PORT]\n"
               "             [options]\n"
               "  --pty                 create a pseudo-terminal and print its path\n"
               "  --device PATH         serve a serial device\n"
               "  --listen tcp:[HOST:]PORT  serve one TCP client at a time as a raw serial device\n"
               "                        server (HOST 127.0.0.1 unless given; PORT 0: a free one);\n"
               "                        prints tcp://HOST:PORT\n"
               "  --fetch-write PORT[,PORT2]  also an Ethernet CP on 127.0.0.1 (or alone): FETCH/WRITE\n"
               "                        on PORT, or FETCH on PORT and WRITE on PORT2 (0: a free\n"
               "                        one); the same memory; prints fetch-write on 127.0.0.1:PORT\n"
               "  --iso PORT            the same on ISO-on-TCP (RFC 1006, TSAPs); prints\n"
               "                        iso-on-tcp on 127.0.0.1:PORT\n"
               "  --iso-tsap HEX        the CP's own TSAP: a connection naming another is refused\n"
               "  --baud N              line speed of the device, and the pacing rate (9600)\n"
               "  --parity none|even|odd  parity of the device (even)\n"
               "  --no-bcc              3964 without block check character\n"
               "  --pace                pace characters at the baud rate\n"
               "  --char-timeout MS     acknowledgement time-out (1000)\n"
               "  --char-delay MS       character delay time inside a telegram (220; at most\n"
               "                        the acknowledgement time-out)\n"
               "  --reaction-delay MS   answer a request MS ms after accepting it, as a real CP\n"
               "                        does (0: at once)\n"
               "  --set OPERAND=VALUE   preset memory: DB10.DW0=4660, EB3=0x12, AB, MB, PE,\n"
               "                        PA (bytes), T5, Z5 (words), EW, AW, MW (words of\n"
               "                        bytes), bits M7.3=1, DB10.DW3.15=1; a double word\n"
               "                        DB10.DD4=-100000, MD10, and S5 data formats:\n"
               "                        DB10.DD4:KG=12.5, MW10:KF=-2, DB10.DW0:KC16=Hello,\n"
               "                        DB10.DD4:DW32=4000000000, T5:KT=123.2, KH, KY, KM, KZ\n"
               "                        in STEP 5's form (\"KY 12,255\"); may be repeated.\n"
               "                        With --verbose each is logged in that notation, and\n"
               "                        again whenever a job changes it\n"
               "  --missing-db N        data block N does not exist (may be repeated)\n"
               "  --max-data N          act as a real communications processor: at most N data\n"
               "                        bytes per telegram, longer transfers in continuation\n"
               "                        telegrams; a longer single telegram gets error 0x34\n"
               "  --priority low|high   high: a job of its own meets every 4th request of the\n"
               "                        requester with an STX of its own (a collision); with\n"
               "                        --push or --pull that job is the next of them\n"
               "  --push DBn.DWs:W@MS   a job of its own: every MS milliseconds SEND words s..s+W-1\n"
               "                        of its data block n to the requester's block n (may be\n"
               "                        repeated); with ,flag=B.b its header carries coordination\n"
               "                        flag byte B bit b, and a SEND refused with 0x2A (flag\n"
               "                        still set) is sent again 100 ms later\n"
               "  --pull DBn.DWs:W@MS   a job of its own: every MS milliseconds FETCH W words from\n"
               "                        the requester's block n from word s into its own (may be\n"
               "                        repeated; ,flag=B.b as for --push); every job of its own\n"
               "                        is logged on stderr with the reaction's error number\n"
               "  --verbose             log every job on stderr\n",
               to);
}

std::optional<long> Number(const std::string &text, long lo, long hi)
{
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// One --set preset: the operand with its format and the words of its value.
struct Preset {
    s5sim::ValueOperand op;
    std::vector<uint16_t> words;
};

// Parses one --set OPERAND=VALUE; nullopt with the reason in `why`.
std::optional<Preset> ParsePreset(const std::string &text, std::string &why)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        why = "no '=' (DB10.DW0=4660, DB10.DD4:KG=12.5)";
        return std::nullopt;
    }
    auto op = s5sim::ParseValueOperand(text.substr(0, eq), why);
    if (!op)
        return std::nullopt;
    auto words = s5sim::EncodeValue(*op, text.substr(eq + 1), why);
    if (!words)
        return std::nullopt;
    return Preset{*op, *words};
}

// "DB10.DD4:KG = KG +0.1250000+02 (0x0464 0x0000)": a value in its notation and its words.
std::string Shown(const s5sim::ValueOperand &op, const std::vector<uint16_t> &words)
{
    std::string s = op.label + " = " + s5sim::DecodeValue(op, words);
    if (op.format != s5sim::Format::Raw && op.format != s5sim::Format::Bit) {
        s += " (";
        for (size_t i = 0; i < words.size() && i < 4; ++i) {
            char w[8];
            std::snprintf(w, sizeof w, "%s0x%04X", i ? " " : "", words[i]);
            s += w;
        }
        s += words.size() > 4 ? " ...)" : ")";
    }
    return s;
}

// Parses DBn.DWs:W@MS[,flag=B.b] (a job of its own); nullopt when it cannot be understood.
std::optional<s5sim::PeriodicJob> ParseOwnJob(const std::string &text)
{
    std::string upper = text;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int flagByte = -1, flagBit = 0;
    if (const auto comma = upper.find(','); comma != std::string::npos) {
        const std::string flag = upper.substr(comma + 1);
        upper.resize(comma);
        const auto dot = flag.find('.');
        if (flag.rfind("FLAG=", 0) != 0 || dot == std::string::npos)
            return std::nullopt;
        const auto byte = Number(flag.substr(5, dot - 5), 0, 254);
        const auto bit = Number(flag.substr(dot + 1), 0, 7);
        if (!byte || !bit)
            return std::nullopt;
        flagByte = static_cast<int>(*byte);
        flagBit = static_cast<int>(*bit);
    }
    const auto dot = upper.find(".DW");
    const auto colon = upper.find(':');
    const auto at = upper.find('@');
    if (upper.rfind("DB", 0) != 0 || dot == std::string::npos || colon == std::string::npos ||
        at == std::string::npos || !(dot < colon && colon < at))
        return std::nullopt;
    const auto db = Number(upper.substr(2, dot - 2), 1, 255);
    const auto start = Number(upper.substr(dot + 3, colon - dot - 3), 0, 255);
    const auto words = Number(upper.substr(colon + 1, at - colon - 1), 1, 2048);
    const auto period = Number(upper.substr(at + 1), 1, 86400000);
    if (!db || !start || !words || !period || *start + *words > 2048)
        return std::nullopt;
    s5sim::PeriodicJob j;
    j.db = static_cast<int>(*db);
    j.start = static_cast<int>(*start);
    j.words = static_cast<int>(*words);
    j.periodMs = static_cast<uint32_t>(*period);
    j.flagByte = flagByte;
    j.flagBit = flagBit;
    return j;
}

} // namespace

int main(int argc, char **argv)
{
    bool pty = false, pace = false, verbose = false;
    std::string device, listen, listenHost;
    uint16_t listenPort = 0;
    bool cp = false;
    s5sim::CpOptions cpOpt;
    long baud = 9600;
    char parity = 'E';
    s5sim::Options opt;
    std::vector<std::string> presets;
    std::vector<int> missing;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "s5sim: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--pty") {
            pty = true;
        } else if (arg == "--device") {
            device = value();
        } else if (arg == "--listen") {
            listen = value();
            if (!s5sim::ParseListenAddress(listen, listenHost, listenPort)) {
                std::fprintf(stderr, "s5sim: --listen wants tcp:PORT or tcp:HOST:PORT, not %s\n", listen.c_str());
                return 2;
            }
        } else if (arg == "--fetch-write" || arg == "--iso") {
            const std::string v = value();
            const size_t comma = v.find(',');
            auto first = Number(v.substr(0, comma), 0, 65535);
            auto second = comma == std::string::npos ? std::optional<long>(0) : Number(v.substr(comma + 1), 0, 65535);
            if (cp || !first || !second || (arg == "--iso" && comma != std::string::npos)) {
                std::fprintf(stderr, "s5sim: %s wants %s (given once)\n", arg.c_str(),
                             arg == "--iso" ? "PORT" : "PORT or PORT,PORT2");
                return 2;
            }
            cp = true;
            cpOpt.iso = arg == "--iso";
            cpOpt.port = static_cast<uint16_t>(*first);
            cpOpt.writeOwnPort = comma != std::string::npos;
            cpOpt.writePort = static_cast<uint16_t>(*second);
        } else if (arg == "--iso-tsap") {
            const std::string v = value();
            cpOpt.ownTsap.clear();
            bool ok = !v.empty() && v.size() % 2 == 0 && v.size() <= 64;
            for (size_t k = 0; ok && k < v.size(); k += 2) {
                auto b = Number("0x" + v.substr(k, 2), 0, 255);
                ok = b.has_value() && std::isxdigit(static_cast<unsigned char>(v[k])) &&
                     std::isxdigit(static_cast<unsigned char>(v[k + 1]));
                if (ok)
                    cpOpt.ownTsap.push_back(static_cast<uint8_t>(*b));
            }
            if (!ok) {
                std::fprintf(stderr, "s5sim: --iso-tsap wants hex digits in pairs, e.g. 0102\n");
                return 2;
            }
        } else if (arg == "--baud") {
            auto v = Number(value(), 50, 4000000);
            if (!v) {
                std::fprintf(stderr, "s5sim: bad baud rate\n");
                return 2;
            }
            baud = *v;
        } else if (arg == "--parity") {
            std::string p = value();
            if (p == "none" || p == "N" || p == "n")
                parity = 'N';
            else if (p == "even" || p == "E" || p == "e")
                parity = 'E';
            else if (p == "odd" || p == "O" || p == "o")
                parity = 'O';
            else {
                std::fprintf(stderr, "s5sim: parity must be none, even or odd\n");
                return 2;
            }
        } else if (arg == "--no-bcc") {
            opt.blockCheck = false;
        } else if (arg == "--pace") {
            pace = true;
        } else if (arg == "--char-timeout") {
            auto v = Number(value(), 1, 600000);
            if (!v) {
                std::fprintf(stderr, "s5sim: bad character time-out\n");
                return 2;
            }
            opt.charTimeoutMs = static_cast<uint32_t>(*v);
        } else if (arg == "--char-delay") {
            auto v = Number(value(), 1, 600000);
            if (!v) {
                std::fprintf(stderr, "s5sim: bad character delay time\n");
                return 2;
            }
            opt.charDelayMs = static_cast<uint32_t>(*v);
        } else if (arg == "--reaction-delay") {
            auto v = Number(value(), 0, 60000);
            if (!v) {
                std::fprintf(stderr, "s5sim: bad reaction delay\n");
                return 2;
            }
            opt.reactionDelayMs = static_cast<uint32_t>(*v);
        } else if (arg == "--set") {
            presets.push_back(value());
        } else if (arg == "--missing-db") {
            auto v = Number(value(), 0, 255);
            if (!v) {
                std::fprintf(stderr, "s5sim: bad data block number\n");
                return 2;
            }
            missing.push_back(static_cast<int>(*v));
        } else if (arg == "--max-data") {
            auto v = Number(value(), 0, 65535);
            if (!v) {
                std::fprintf(stderr, "s5sim: bad data limit\n");
                return 2;
            }
            opt.maxData = static_cast<uint32_t>(*v);
        } else if (arg == "--priority") {
            const std::string p = value();
            if (p == "high")
                opt.collideEvery = 4;
            else if (p == "low")
                opt.collideEvery = 0;
            else {
                std::fprintf(stderr, "s5sim: priority must be low or high\n");
                return 2;
            }
        } else if (arg == "--push" || arg == "--pull") {
            const std::string text = value();
            const auto job = ParseOwnJob(text);
            if (!job) {
                std::fprintf(stderr,
                             "s5sim: %s wants DBn.DWs:WORDS@MS[,flag=BYTE.BIT] (block 1..255, start word "
                             "0..255, 1..2048 words, period in ms, flag byte 0..254 bit 0..7), "
                             "e.g. DB20.DW0:10@500,flag=5.2, not %s\n",
                             arg.c_str(), text.c_str());
                return 2;
            }
            (arg == "--push" ? opt.push : opt.pull).push_back(*job);
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("s5sim %s\n", SONDRIK_VERSION_STRING);
            return 0;
        } else {
            std::fprintf(stderr, "s5sim: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    const int lines = (pty ? 1 : 0) + (device.empty() ? 0 : 1) + (listen.empty() ? 0 : 1);
    if (lines > 1 || (lines == 0 && !cp)) {
        Usage(stderr);
        return 2;
    }
    if (pace)
        opt.paceBaud = static_cast<uint32_t>(baud);
    opt.keepLog = false;

    // The signals are taken by sigwait below; block them before the serving thread starts so
    // that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The presets, and what was last logged of each (a job that changes one logs it again);
    // declared before the simulator, whose serving thread's callbacks use them.
    std::vector<Preset> watched;
    std::mutex watchedLock;
    s5sim::Simulator sim(opt);
    for (const auto &p : presets) {
        std::string why;
        auto preset = ParsePreset(p, why);
        if (!preset) {
            std::fprintf(stderr, "s5sim: cannot understand --set %s: %s\n", p.c_str(), why.c_str());
            return 2;
        }
        s5sim::Store(sim, preset->op, preset->words);
        watched.push_back(*preset);
    }
    for (int db : missing)
        sim.setBlockExists(db, false);
    for (auto &w : watched) {
        w.words = s5sim::Load(sim, w.op); // a later preset may have changed an earlier one
        if (verbose)
            std::fprintf(stderr, "s5sim: set %s\n", Shown(w.op, w.words).c_str());
    }
    const auto logChanges = [&sim, &watched, &watchedLock] {
        std::lock_guard lk(watchedLock);
        for (auto &w : watched) {
            auto now = s5sim::Load(sim, w.op);
            if (now == w.words)
                continue;
            w.words = std::move(now);
            std::fprintf(stderr, "s5sim: now %s\n", Shown(w.op, w.words).c_str());
        }
    };
    // A long-running simulator keeps no log (opt.keepLog): jobs are only reported, if asked.
    if (verbose) {
        sim.onJob([logChanges](const s5sim::LoggedJob &job) {
            const char *what = job.command == 'E' ? "FETCH" : job.command == 'A' ? "SEND" : "?";
            auto printable = [](char c) { return c >= 0x20 && c < 0x7F ? c : '?'; };
            std::fprintf(stderr, "s5sim: %s cmd=0x%02X area=%c db=%u start=%u length=%u -> error 0x%02X%s\n",
                         what, static_cast<unsigned char>(job.command), printable(job.area), job.db, job.start,
                         job.length, job.errorNumber, job.accepted ? "" : " (refused)");
            if (job.command == 'A' && job.accepted && job.errorNumber == 0)
                logChanges();
        });
    }

    // Every job of its own, one line each: what, on which words, and how the requester
    // answered.
    sim.onOwnJob([verbose, logChanges](const s5sim::OwnJob &job) {
        const char *what = job.command == 'E' ? "FETCH" : "SEND";
        if (job.completed)
            std::fprintf(stderr, "s5sim: own %s DB%u.DW%u:%u -> error 0x%02X (%s)\n", what, job.db, job.start,
                         job.words, job.errorNumber, s5sim::ErrorNumberText(job.errorNumber));
        else
            std::fprintf(stderr, "s5sim: own %s DB%u.DW%u:%u -> failed: %s\n", what, job.db, job.start, job.words,
                         job.failure.c_str());
        if (verbose && job.command == 'E' && job.completed && job.errorNumber == 0)
            logChanges(); // a pull brought the requester's words
    });

    s5sim::TcpListener listener;
    if (lines == 0) {
        // The Ethernet CP alone.
    } else if (!listen.empty()) {
        const std::string path = sim.openPty();
        if (path.empty() || !listener.start(listenHost, listenPort, path)) {
            std::fprintf(stderr, "s5sim: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
            return 1;
        }
        const bool v6 = listenHost.find(':') != std::string::npos;
        std::printf("tcp://%s%s%s:%u\n", v6 ? "[" : "", listenHost.c_str(), v6 ? "]" : "", listener.port());
        std::fflush(stdout);
    } else if (pty) {
        std::string path = sim.openPty();
        if (path.empty()) {
            std::fprintf(stderr, "s5sim: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    } else if (!sim.openDevice(device, static_cast<uint32_t>(baud), parity)) {
        std::fprintf(stderr, "s5sim: cannot open %s at %ld baud: %s\n", device.c_str(), baud, std::strerror(errno));
        return 1;
    } else if (verbose) {
        std::fprintf(stderr, "s5sim: serving %s at %ld baud, parity %c\n", device.c_str(), baud, parity);
    }

    // The CP's address after the line's: a harness that reads the line's path first keeps working.
    if (cp) {
        if (!sim.startCp(cpOpt)) {
            std::fprintf(stderr, "s5sim: cannot listen for the Ethernet CP on port %u: %s\n", cpOpt.port,
                         std::strerror(errno));
            return 1;
        }
        if (cpOpt.iso)
            std::printf("iso-on-tcp on %s:%u\n", cpOpt.host.c_str(), sim.cpPort());
        else if (cpOpt.writeOwnPort)
            std::printf("fetch-write on %s:%u,%u\n", cpOpt.host.c_str(), sim.cpPort(), sim.cpWritePort());
        else
            std::printf("fetch-write on %s:%u\n", cpOpt.host.c_str(), sim.cpPort());
        std::fflush(stdout);
    }
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    if (verbose)
        std::fprintf(stderr, "s5sim: signal %d, stopping\n", sig);
    listener.stop();
    sim.stopCp();
    sim.stop();
    return 0;
}
