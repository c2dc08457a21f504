// The s5sim command: pty path on the first line, presets, verbose job log, clean end on
// SIGTERM and SIGINT, refusal of bad arguments.
#include "requester.h"
#include "sondrik.h" // the version

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace simtest;

extern char **environ;

namespace {

// A running s5sim with its stdout and stderr on pipes.
class Command {
public:
    explicit Command(std::vector<std::string> args)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        args.insert(args.begin(), S5SIM_BIN);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, S5SIM_BIN, &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~Command()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
        if (pidfd_ >= 0)
            close(pidfd_);
    }

    // One line of stdout (without the newline), waiting at most `ms`.
    std::string line(int ms = kAnswerMs)
    {
        std::string s;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return s;
            char c;
            if (read(out_, &c, 1) != 1 || c == '\n')
                return s;
            s += c;
        }
    }

    // Exit status after the process ended by itself, within a generous bound; -1 if not.
    int exitStatus(int ms = 10000)
    {
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return -1;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string stderrText()
    {
        std::string s;
        char buf[512];
        for (;;) {
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                return s;
            ssize_t r = read(err_, buf, sizeof buf);
            if (r <= 0)
                return s;
            s.append(buf, static_cast<size_t>(r));
        }
    }

    void signal(int sig) { kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1, err_ = -1;
};

Bytes Reaction(uint8_t error, const Bytes &data = {}, bool blockCheck = true)
{
    return Telegram(Cat({0x00, 0x00, 0x00, error}, data), blockCheck);
}

TEST(SimCommand, ServesAPtyWithPresetsUntilSigterm)
{
    Command cmd({"--pty", "--verbose", "--set", "DB10.DW0=4660", "--set", "EB3=0x12", "--set", "t7=300",
                 "--set", "PE0=9", "--missing-db", "12"});
    std::string path = cmd.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Requester req(path);
    EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Reaction(0, {0x12, 0x34}));
    EXPECT_EQ(req.job(Header('E', 'E', 0, 3, 1)), Reaction(0, {0x12}));
    EXPECT_EQ(req.job(Header('E', 'T', 0, 7, 1)), Reaction(0, {0x01, 0x2C}));
    EXPECT_EQ(req.job(Header('E', 'P', 0, 0, 1)), Reaction(0, {0x09}));
    EXPECT_EQ(req.job(Header('E', 'D', 12, 0, 1)), Reaction(0x0A));
    // The simulator's memory keeps what was sent.
    EXPECT_EQ(req.job(Cat(Header('A', 'M', 0, 1, 2), {0x10, 0x20})), Reaction(0));
    EXPECT_EQ(req.job(Header('E', 'M', 0, 1, 2)), Reaction(0, {0x10, 0x20}));
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.exitStatus(), 0);
    std::string log = cmd.stderrText();
    EXPECT_NE(log.find("FETCH cmd=0x45 area=D db=10 start=0 length=1 -> error 0x00"), std::string::npos) << log;
    EXPECT_NE(log.find("area=D db=12 start=0 length=1 -> error 0x0A"), std::string::npos) << log;
    EXPECT_NE(log.find("SEND cmd=0x41 area=M db=0 start=1 length=2 -> error 0x00"), std::string::npos) << log;
}

// --set in S5 notation: every format's words in memory, the presets logged in the same
// notation, and a preset that a SEND changes logged again.
TEST(SimCommand, PresetsInS5FormatsAndLogsThem)
{
    Command cmd({"--pty", "--verbose", "--set", "DB10.DD4:KG=12.5", "--set", "MW10:KF=-2", "--set", "M7.3=1",
                 "--set", "DB10.DW0:KC4=AB", "--set", "DB10.DD6=-100000", "--set", "DB10.DD8:DW32=4000000000",
                 "--set", "DB10.DW3.15=1", "--set", "T5:KT=KT 123.2", "--set", "DB11.DW0:KY=KY 12,255"});
    const std::string path = cmd.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Requester req(path);
    EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 10)),
              Reaction(0, {'A', 'B', ' ', ' ', 0, 0, 0x80, 0, 0x04, 0x64, 0, 0, 0xFF, 0xFE, 0x79, 0x60, 0xEE, 0x6B,
                           0x28, 0x00}));
    EXPECT_EQ(req.job(Header('E', 'M', 0, 7, 5)), Reaction(0, {0x08, 0, 0, 0xFF, 0xFE}));
    EXPECT_EQ(req.job(Header('E', 'T', 0, 5, 1)), Reaction(0, {0x21, 0x23}));
    EXPECT_EQ(req.job(Header('E', 'D', 11, 0, 1)), Reaction(0, {12, 255}));
    // 20.0 = 0.625 x 2^5 into DW4 and DW5 in one SEND
    EXPECT_EQ(req.job(Cat(Header('A', 'D', 10, 4, 2), {0x05, 0x50, 0x00, 0x00})), Reaction(0));
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.exitStatus(), 0);
    const std::string log = cmd.stderrText();
    for (const char *line : {"s5sim: set DB10.DD4:KG = KG +0.1250000+02 (0x0464 0x0000)\n",
                             "s5sim: set MW10:KF = KF -2 (0xFFFE)\n", "s5sim: set M7.3 = 1\n",
                             "s5sim: set DB10.DW0:KC4 = KC 'AB  ' (0x4142 0x2020)\n",
                             "s5sim: set DB10.DD6 = -100000 (0xFFFE 0x7960)\n",
                             "s5sim: set DB10.DD8:DW32 = 4000000000 (0xEE6B 0x2800)\n",
                             "s5sim: set DB10.DW3.15 = 1\n", "s5sim: set T5:KT = KT 123.2 (0x2123)\n",
                             "s5sim: set DB11.DW0:KY = KY 12,255 (0x0CFF)\n",
                             "SEND cmd=0x41 area=D db=10 start=4 length=2 -> error 0x00\n"
                             "s5sim: now DB10.DD4:KG = KG +0.2000000+02 (0x0550 0x0000)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("now MW10"), std::string::npos) << log; // unchanged presets stay quiet

    // A value the format cannot hold is refused with its range; nothing is wrapped.
    for (const auto &[bad, why] : std::vector<std::pair<const char *, const char *>>{
             {"DB10.DD4:KG=1e39", "DB10.DD4:KG takes 0 or +-1.469368e-39..+-1.701412e+38, not '1e39'"},
             {"MW10:KF=40000", "MW10:KF takes -32768..+32767, not '40000'"},
             {"DB10.DD4:KF=1", "a double word takes KG, DD or DW32"},
             {"DB10.DW0:KC2=ABC", "takes up to 2 characters"},
             {"M7.8=1", "bit 0..7 of a byte"},
             {"DB10.DD4:XY=1", "unknown format 'XY'"}}) {
        Command refused({"--pty", "--set", bad});
        EXPECT_EQ(refused.exitStatus(), 2) << bad;
        const std::string text = refused.stderrText();
        EXPECT_NE(text.find(std::string("s5sim: cannot understand --set ") + bad + ": "), std::string::npos) << text;
        EXPECT_NE(text.find(why), std::string::npos) << text;
    }
}

TEST(SimCommand, WithoutBlockCheckEndsOnSigint)
{
    Command cmd({"--pty", "--no-bcc", "--pace", "--baud", "19200"});
    std::string path = cmd.line();
    ASSERT_FALSE(path.empty());
    Requester req(path);
    EXPECT_EQ(req.job(Header('E', 'Z', 0, 0, 1), false), Reaction(0, {0, 0}, false));
    cmd.signal(SIGINT);
    EXPECT_EQ(cmd.exitStatus(), 0);
}

// --listen: the simulator as a raw device server, one TCP client after the other.
TEST(SimCommand, ListensOnTcpForOneClientAfterTheOther)
{
    Command cmd({"--listen", "tcp:0", "--set", "DB10.DW0=4660"});
    const std::string url = cmd.line();
    const std::string prefix = "tcp://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const int port = std::stoi(url.substr(prefix.size()));
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Requester req(fd); // closes the connection when it goes
        EXPECT_EQ(req.job(Header('E', 'D', 10, 0, 1)), Reaction(0, {0x12, 0x34}));
        EXPECT_EQ(req.job(Cat(Header('A', 'D', 10, 1, 1), {0xFF, 0x10})), Reaction(0));
        EXPECT_EQ(req.job(Header('E', 'D', 10, 1, 1)), Reaction(0, {0xFF, 0x10}));
    }
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.exitStatus(), 0);
}

// --fetch-write beside --pty: the line's path first, then the CP's address; both faces on
// one memory. The test speaks FETCH/WRITE byte by byte.
TEST(SimCommand, ServesFetchWriteBesideThePty)
{
    Command cmd({"--pty", "--fetch-write", "0,0", "--set", "DB10.DW0=4660"});
    const std::string path = cmd.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    const std::string cp = cmd.line();
    const std::string prefix = "fetch-write on 127.0.0.1:";
    ASSERT_EQ(cp.rfind(prefix, 0), 0u) << cp;
    const size_t comma = cp.find(',');
    ASSERT_NE(comma, std::string::npos) << cp;
    const int ports[2] = {std::stoi(cp.substr(prefix.size(), comma - prefix.size())), std::stoi(cp.substr(comma + 1))};
    auto exchange = [](int port, const std::vector<uint8_t> &request, size_t answer) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<uint8_t> got;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            uint8_t buf[64];
            while (got.size() < answer) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, kAnswerMs) <= 0)
                    break;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.insert(got.end(), buf, buf + n);
            }
        }
        ::close(fd);
        return got;
    };
    auto fetched = exchange(ports[0], {'S', '5', 0x10, 1, 3, 5, 3, 8, 1, 10, 0, 0, 0, 1, 0xFF, 2}, 18);
    EXPECT_EQ(fetched, (std::vector<uint8_t>{'S', '5', 0x10, 1, 3, 6, 0x0F, 3, 0, 0xFF, 7, 0, 0, 0, 0, 0, 0x12, 0x34}));
    auto written = exchange(ports[1], {'S', '5', 0x10, 1, 3, 3, 3, 8, 1, 10, 0, 1, 0, 1, 0xFF, 2, 0xAB, 0xCD}, 16);
    EXPECT_EQ(written, (std::vector<uint8_t>{'S', '5', 0x10, 1, 3, 4, 0x0F, 3, 0, 0xFF, 7, 0, 0, 0, 0, 0}));
    // The serial side sees the word the CP took.
    Requester req(path);
    EXPECT_EQ(req.job(Header('E', 'D', 10, 1, 1)), Reaction(0, {0xAB, 0xCD}));
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.exitStatus(), 0);
}

TEST(SimCommand, RefusesBadArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--pty", "--device", "/dev/null"},
        {"--pty", "--baud", "fast"},
        {"--pty", "--parity", "mark"},
        {"--pty", "--set", "DB10.DW300=1"},
        {"--pty", "--set", "DB10.DW0=70000"},
        {"--pty", "--set", "XY3=1"},
        {"--pty", "--set"},
        {"--pty", "--bogus"},
        {"--listen", "udp:5000"},
        {"--listen", "tcp:70000"},
        {"--pty", "--listen", "tcp:0"},
        {"--fetch-write", "70000"},
        {"--fetch-write", "1,2,3"},
        {"--iso", "102,103"},
        {"--fetch-write", "0", "--iso", "0"},
        {"--iso", "0", "--iso-tsap", "01z"},
    };
    for (const auto &args : cases) {
        Command cmd(args);
        EXPECT_EQ(cmd.exitStatus(), 2) << (args.empty() ? "" : args.back());
    }
    Command help({"--help"});
    EXPECT_EQ(help.exitStatus(), 0);
    Command version({"--version"});
    EXPECT_EQ(version.line(), "s5sim " SONDRIK_VERSION_STRING);
    EXPECT_EQ(version.exitStatus(), 0);
    Command missing({"--device", "/nonexistent/tty"});
    EXPECT_EQ(missing.exitStatus(), 1);
}

// --push runs a job of its own on the line (here the test plays the channel that refuses
// it) and logs the reaction's error number; a malformed job is refused with exit 2.
TEST(SimCommand, PushesAndLogsItsOwnJobs)
{
    Command cmd({"--pty", "--set", "DB20.DW0=0x1234", "--set", "DB20.DW1=0x1010", "--push", "db20.dw0:2@100,flag=5.2"});
    std::string path = cmd.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Requester pc(path);
    EXPECT_EQ(pc.receive(1), Bytes({0x02}));
    pc.send({0x10});
    // Coordination flag 5.2 in the header's last two bytes.
    const Bytes send = Telegram({0x00, 0x00, 'A', 'D', 20, 0, 0, 2, 5, 2, 0x12, 0x34, 0x10, 0x10});
    EXPECT_EQ(pc.receive(send.size()), send);
    pc.send({0x10, 0x02});
    EXPECT_EQ(pc.receive(1), Bytes({0x10}));
    pc.send(Reaction(0x0A));
    EXPECT_EQ(pc.receive(1), Bytes({0x10}));
    cmd.signal(SIGTERM);
    EXPECT_EQ(cmd.exitStatus(), 0);
    const std::string log = cmd.stderrText();
    EXPECT_NE(log.find("own SEND DB20.DW0:2 -> error 0x0A (data block missing or not served)"), std::string::npos)
        << log;

    for (const char *bad : {"DB20.DW0:10", "DB20:10@500", "DB0.DW0:1@500", "DB20.DW256:1@500", "DB20.DW0:0@500",
                            "DB20.DW0:10@0", "DB20.DW0:10@fast", "MB3:1@500", "DB20.DW0:1@500,flag=5",
                            "DB20.DW0:1@500,flag=5.8", "DB20.DW0:1@500,flag=255.0", "DB20.DW0:1@500,mark=5.2"}) {
        Command refused({"--pty", "--push", bad});
        EXPECT_EQ(refused.exitStatus(), 2) << bad;
        EXPECT_NE(refused.stderrText().find("--push wants DBn.DWs:WORDS@MS"), std::string::npos) << bad;
    }
    Command pull({"--pty", "--pull", "DB21.DW0:4"});
    EXPECT_EQ(pull.exitStatus(), 2);
}

} // namespace
