#pragma once
// The gateway's HTTP listener (libmicrohttpd): the status page at /, the same state as JSON
// at /api/status and the Prometheus metrics at /metrics; GET and HEAD only, nothing that
// changes anything. Off loopback every request needs basic auth.
#include "config.h"
#include "status_page.h"

#include <functional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;

namespace gateway {

// Reads the password from `path`: refused (false, `error` says why) when the file is not a
// regular file, is readable or writable by group or others, or holds no password.
bool readHttpPassword(const std::string &path, std::string &password, std::string &error);

// Constant-time comparison (no early exit on the first difference or on the length).
bool sameSecret(const std::string &given, const std::string &expected);

class HttpServer {
public:
    using Provider = std::function<GatewayState()>;

    HttpServer(HttpConfig, std::string password, Provider);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    bool start(std::string &error); // false: the address cannot be bound
    void stop();

    // One request (from the listener's thread): its answer queued; false to drop the connection.
    bool handle(MHD_Connection *, const std::string &url, const std::string &method);

private:
    bool authorised(MHD_Connection *);

    HttpConfig config_;
    std::string password_;
    Provider provider_;
    MHD_Daemon *daemon_ = nullptr;
};

} // namespace gateway
