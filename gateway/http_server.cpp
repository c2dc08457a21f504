#include "http_server.h"

#include "log.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace gateway {

bool readHttpPassword(const std::string &path, std::string &password, std::string &error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "http: password_file " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "http: password_file " + path + " is not a regular file";
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "http: password_file " + path + " has mode " + mode +
                ": others than its owner may read or change it; make it readable by the service only (chmod 600)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in || !std::getline(in, password)) {
        error = "http: password_file " + path + " cannot be read";
        return false;
    }
    while (!password.empty() && (password.back() == '\r' || password.back() == '\n'))
        password.pop_back();
    if (password.empty()) {
        error = "http: password_file " + path + " holds no password (its first line is empty)";
        return false;
    }
    return true;
}

bool sameSecret(const std::string &given, const std::string &expected)
{
    // Every byte of `expected` is looked at whatever `given` holds.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

HttpServer::HttpServer(HttpConfig config, std::string password, Provider provider)
    : config_(std::move(config)), password_(std::move(password)), provider_(std::move(provider))
{
}

HttpServer::~HttpServer()
{
    stop();
}

namespace {

void logFromLibrary(void *, const char *format, va_list args)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    std::string line = buf;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    logLine(Level::Debug, "http: " + line);
}

MHD_Result reply(MHD_Connection *c, unsigned status, const std::string &body, const char *type, bool head)
{
    MHD_Response *r = MHD_create_response_from_buffer(head ? 0 : body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                            "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'");
    const MHD_Result rc = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return rc;
}

MHD_Result onRequest(void *self, MHD_Connection *c, const char *url, const char *method, const char *,
                     const char *, size_t *dataSize, void **context)
{
    // The first call of a request only says it came; the next one answers (a body that came
    // with it, not wanted here, is taken and dropped first).
    static int marker;
    if (*context == nullptr) {
        *context = &marker;
        return MHD_YES;
    }
    if (dataSize && *dataSize) {
        *dataSize = 0;
        return MHD_YES;
    }
    try {
        return static_cast<HttpServer *>(self)->handle(c, url ? url : "", method ? method : "") ? MHD_YES : MHD_NO;
    } catch (const std::exception &e) {
        logLine(Level::Error, std::string("http: ") + e.what());
        return reply(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error\n", "text/plain; charset=utf-8", false);
    }
}

} // namespace

bool HttpServer::start(std::string &error)
{
    sockaddr_storage addr{};
    // epoll or poll, never select(): a gateway of a few hundred lines holds more than 1024
    // descriptors, and select() cannot take a connection numbered above them.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
    in6_addr v6{};
    if (inet_pton(AF_INET6, config_.address.c_str(), &v6) == 1) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(config_.port));
        a->sin6_addr = v6;
        flags |= MHD_USE_IPv6;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(config_.port));
        if (inet_pton(AF_INET, config_.address.c_str(), &a->sin_addr) != 1) {
            error = "http: '" + config_.address + "' is not a numeric address";
            return false;
        }
    }
    daemon_ = MHD_start_daemon(flags, static_cast<uint16_t>(config_.port), nullptr, nullptr,
                               &onRequest, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
                               MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u,
                               MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                               static_cast<size_t>(64 * 1024), MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary,
                               nullptr, MHD_OPTION_END);
    if (!daemon_) {
        error = "http: cannot listen on " + config_.address + ":" + std::to_string(config_.port) + ": " +
                std::strerror(errno ? errno : EADDRINUSE);
        return false;
    }
    logLine(Level::Info, "http: status page on http://" +
                             (flags & MHD_USE_IPv6 ? "[" + config_.address + "]" : config_.address) + ":" +
                             std::to_string(config_.port) + "/" +
                             (password_.empty() ? "" : " (basic auth, user " + config_.user + ")"));
    return true;
}

void HttpServer::stop()
{
    if (daemon_)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

bool HttpServer::authorised(MHD_Connection *c)
{
    if (password_.empty())
        return true;
    char *pass = nullptr;
    char *user = MHD_basic_auth_get_username_password(c, &pass);
    const bool ok = user && pass && sameSecret(user, config_.user) & sameSecret(pass, password_);
    if (user)
        MHD_free(user);
    if (pass) {
        std::memset(pass, 0, std::strlen(pass));
        MHD_free(pass);
    }
    return ok;
}

bool HttpServer::handle(MHD_Connection *c, const std::string &url, const std::string &method)
{
    const bool head = method == "HEAD";
    if (!authorised(c)) {
        const std::string body = "authorisation required\n";
        MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (!r)
            return false;
        MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
        const MHD_Result rc = MHD_queue_basic_auth_fail_response(c, "s5gateway", r);
        MHD_destroy_response(r);
        return rc == MHD_YES;
    }
    if (method != "GET" && !head) // the page shows; writes stay on MQTT
        return MHD_YES == reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "text/plain; charset=utf-8", false);
    if (url == "/" || url == "/index.html")
        return MHD_YES == reply(c, MHD_HTTP_OK, statusPageHtml(), "text/html; charset=utf-8", head);
    if (url == "/api/status")
        return MHD_YES == reply(c, MHD_HTTP_OK, statusJson(provider_()), "application/json", head);
    if (url == "/metrics")
        return MHD_YES == reply(c, MHD_HTTP_OK, metricsText(provider_()), "text/plain; version=0.0.4; charset=utf-8", head);
    // The path is not repeated: nothing a client sends comes back in a page.
    return MHD_YES == reply(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8", head);
}

} // namespace gateway
