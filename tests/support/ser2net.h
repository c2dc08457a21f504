#pragma once
// ser2net (Debian) as a serial device server in front of a pseudo-terminal, started on free
// loopback ports and stopped again: shared by the device-server tests, its benchmark and the
// soak. No test framework needed.
#include "child_process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline bool HaveSer2net()
{
    return access("/usr/sbin/ser2net", X_OK) == 0;
}

// One ser2net process in the foreground with a set of accepters on one serial device.
class Ser2net {
public:
    struct Accepter {
        bool rfc2217 = false;
        std::string options; // lines under "options:" (each "    key: value\n"), may be empty
        uint16_t port = 0;   // 0: a free one
    };

    // `line`: ser2net's serial settings, e.g. "9600e81".
    Ser2net(std::string device, std::string line, std::vector<Accepter> accepters)
        : device_(std::move(device)), line_(std::move(line)), accepters_(std::move(accepters))
    {
        for (Accepter &a : accepters_)
            if (!a.port)
                a.port = FreeLoopbackPort();
        char dir[] = "/tmp/sondrik-ser2net-XXXXXX";
        if (mkdtemp(dir))
            config_ = std::string(dir) + "/ser2net.yaml";
    }
    ~Ser2net()
    {
        Stop();
        unlink(config_.c_str());
        rmdir(config_.substr(0, config_.rfind('/')).c_str());
    }
    Ser2net(const Ser2net &) = delete;
    Ser2net &operator=(const Ser2net &) = delete;

    // Starts it and waits (bounded) until every accepter listens.
    bool Start()
    {
        Stop();
        {
            std::ofstream f(config_);
            for (size_t i = 0; i < accepters_.size(); ++i) {
                const Accepter &a = accepters_[i];
                f << "connection: &c" << i << "\n  accepter: " << (a.rfc2217 ? "telnet(rfc2217)," : "")
                  << "tcp,127.0.0.1," << a.port << "\n  connector: serialdev," << device_ << "," << line_
                  << ",local\n";
                if (!a.options.empty())
                    f << "  options:\n" << a.options;
            }
        }
        pid_ = SpawnLogged({"/usr/sbin/ser2net", "-n", "-d", "-c", config_}, "/dev/null");
        const auto all = [&] {
            return std::all_of(accepters_.begin(), accepters_.end(), [](const Accepter &a) { return Listening(a.port); });
        };
        for (int i = 0; pid_ > 0 && i < 1000 && !all(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // its start-up; bounded
        return pid_ > 0 && all();
    }
    // SIGKILL: gone at once, as a device server that loses power (no goodbye on the
    // connections). SIGTERM: a regular stop.
    void Stop(int signal = SIGKILL) { StopChild(pid_, signal); }
    bool Running() const { return pid_ > 0; }
    uint16_t Port(size_t i) const { return accepters_.at(i).port; }
    // The library's device name for accepter i: rfc2217://... or tcp://...
    std::string Url(size_t i) const
    {
        return std::string(accepters_.at(i).rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(Port(i));
    }

private:
    std::string device_, line_, config_;
    std::vector<Accepter> accepters_;
    pid_t pid_ = -1;
};

} // namespace testsupport
