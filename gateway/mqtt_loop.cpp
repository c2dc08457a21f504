#include "mqtt_loop.h"

#include <mosquitto.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace gateway {

LoopWake::LoopWake() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LoopWake::~LoopWake()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void LoopWake::kick()
{
    const uint64_t one = 1;
    if (fd_ >= 0)
        (void)!::write(fd_, &one, sizeof one);
}

int mqttLoopOnce(mosquitto *mosq, LoopWake &wake, int timeoutMs)
{
    const int sock = mosquitto_socket(mosq);
    if (sock < 0)
        return MOSQ_ERR_NO_CONN;
    pollfd p[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
                   {wake.fd(), POLLIN, 0}};
    const int n = ::poll(p, wake.fd() >= 0 ? 2 : 1, timeoutMs);
    if (n < 0)
        return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    bool write = (p[0].revents & POLLOUT) != 0;
    if (n > 0 && wake.fd() >= 0 && (p[1].revents & POLLIN)) {
        uint64_t drained = 0;
        (void)!::read(wake.fd(), &drained, sizeof drained);
        write = true; // something was queued meanwhile: try to send it now
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const int rc = mosquitto_loop_read(mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0)
            return rc;
    }
    if (write || mosquitto_want_write(mosq)) {
        const int rc = mosquitto_loop_write(mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq) < 0)
            return rc;
    }
    return mosquitto_loop_misc(mosq);
}

} // namespace gateway
