#pragma once
// The simulator behind a TCP port, as a serial device server puts a line on the network: a
// raw byte pipe between one TCP client at a time and the simulator's pseudo-terminal. A
// second client is turned away while one is connected; once it has left, the next one that
// connects is served. The simulator does not notice (its line stays up).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace s5sim {

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener(); // stops
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // Listens on `host`:`port` (0: a free port) and relays between its clients and the
    // pseudo-terminal `ptyPath`. False (errno set) when it cannot.
    bool start(const std::string &host, uint16_t port, const std::string &ptyPath);
    uint16_t port() const { return port_; }
    void stop();

private:
    void run();
    void relay(int client);

    int listenFd_ = -1;
    int lineFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Parses "tcp:PORT" or "tcp:HOST:PORT" (HOST defaults to 127.0.0.1, PORT 0 picks a free one).
bool ParseListenAddress(const std::string &text, std::string &host, uint16_t &port);

} // namespace s5sim
