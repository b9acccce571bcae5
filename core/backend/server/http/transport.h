#pragma once

// HTTP transport on cpp-httplib: a dispatcher of path-prefix mounts (the
// longest matching prefix wins) and the server loop. Every connection gets its
// own task; connections have read and write time-outs (60 s without progress)
// so a stalled client cannot hold the API lock; bodies of routes that do not
// stream are read, at most kMaxBodyBytes (else 413), before the handler runs.

#include "http/request.h"
#include "http/router.h"
#include "util/error.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vx::http {

class Mux {
public:
    // Mounts a handler under a prefix ("/" or a prefix ending in "/").
    void handle(const std::string &prefix, Handler h);
    // Mounts a router under a prefix; `wrap` (may be empty) wraps the router,
    // as the CORS layer does. Streaming routes of the router are honoured.
    void handleRouter(const std::string &prefix, const Router &router, Middleware wrap = {});

    struct Target {
        Handler handler;      // the mount's handler for this request
        bool streaming = false;
    };
    // Picks the handler for a request: a redirect for an unclean path or for a
    // mount prefix without its trailing "/", the longest mount prefix, else 404.
    Target resolve(const Request &req) const;

private:
    struct Mount {
        std::string prefix;
        Handler handler;
        const Router *router = nullptr;
        Middleware wrap;
    };
    std::vector<Mount> mounts_;
};

class Server {
public:
    explicit Server(const Mux &mux);
    ~Server();

    // Binds "[ip]:port" ("host:port", ":port" for every IPv4 address,
    // "[v6]:port"). Port 0 picks a free port (see port()).
    Error bind(const std::string &address);
    int port() const { return port_; }
    // The address the server reaches itself on: the bound host, or the
    // loopback address when bound to every address.
    std::string selfHost() const;
    // Serves until stop(); returns the error that ended listening.
    Error serve();
    // Binds and serves.
    Error listenAndServe(const std::string &address);
    void stop();

    // Read/write time-out without progress, seconds (before bind).
    void setTimeouts(int seconds) { timeoutSeconds_ = seconds; }

private:
    void configure();
    const Mux &mux_;
    std::unique_ptr<httplib::Server> svr_;
    int port_ = 0;
    std::string host_;
    int timeoutSeconds_ = 60;
};

// Ignores SIGPIPE for the process: a client that goes away ends nothing.
void ignoreSigpipe();

} // namespace vx::http
