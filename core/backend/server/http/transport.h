#pragma once

// HTTP transport: a dispatcher of path-prefix mounts (the longest matching
// prefix wins) and the server loop. cpp-httplib parses requests and writes
// replies; this file owns the sockets:
//  - the listening socket has the system's full backlog (SOMAXCONN);
//  - at most kMaxConnections connections are served at once, each on its own
//    thread; further ones wait in the backlog (the accepting thread never
//    serves one), and idle keep-alive connections are closed while the limit
//    is reached;
//  - replies go out with TCP_NODELAY, a small reply in one send;
//  - every read and write has a no-progress time-out (60 s) so a stalled
//    client cannot hold the API lock; a client that has closed only its
//    sending side still gets its reply;
//  - framing: a Content-Length that is not a number, or two different ones,
//    is refused at once (400), one beyond the route's cap too (413);
//  - bodies of routes that do not stream are read, at most kMaxBodyBytes,
//    before the handler runs, and all such bodies together hold at most
//    kBodyMemoryBytes (a request waits for its share before its body is read).

#include "http/request.h"
#include "http/router.h"
#include "util/error.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace vx::http {

// Connections served at once.
constexpr std::size_t kMaxConnections = 256;
// Memory that the in-memory request bodies of all connections hold together.
constexpr std::size_t kBodyMemoryBytes = 32u * 1024u * 1024u;

class Engine;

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

    // Read/write and keep-alive idle time-out without progress, seconds.
    void setTimeouts(int seconds) { timeoutSeconds_ = seconds; }

private:
    void configure();
    void serveConnection(int fd);
    bool waitForRequest(int fd, bool first);
    const Mux &mux_;
    std::unique_ptr<Engine> svr_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t active_ = 0;
    int port_ = 0;
    std::string host_;
    int timeoutSeconds_ = 60;
};

// Ignores SIGPIPE for the process: a client that goes away ends nothing.
void ignoreSigpipe();

} // namespace vx::http
