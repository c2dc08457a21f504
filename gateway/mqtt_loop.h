#pragma once
// One round of a libmosquitto client's network loop, waiting with poll(): libmosquitto's own
// mosquitto_loop() waits with select(), which cannot watch a descriptor numbered 1024 or
// more, and refuses such a socket. A gateway of a few hundred lines holds more descriptors
// than that, so a connection made after its lines were opened would never come up.
struct mosquitto;

namespace gateway {

// Wakes a network loop waiting in mqttLoopOnce: publishes from other threads queue their
// packets and kick this, so that they go out at once.
class LoopWake {
public:
    LoopWake();
    ~LoopWake();
    LoopWake(const LoopWake &) = delete;
    LoopWake &operator=(const LoopWake &) = delete;
    void kick();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Waits up to timeoutMs for the client's socket or `wake`, reads and writes what is due and
// keeps the connection alive; returns as mosquitto_loop() does (MOSQ_ERR_SUCCESS, or why the
// connection ended).
int mqttLoopOnce(mosquitto *, LoopWake &wake, int timeoutMs);

} // namespace gateway
