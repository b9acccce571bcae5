#pragma once

// HTTP transport: a dispatcher of path-prefix mounts (the longest matching
// prefix wins) and the server loop. cpp-httplib parses requests and writes
// replies; this file owns the sockets:
//  - the listening socket has the system's full backlog (SOMAXCONN);
//  - at most kMaxConnections connections are served at once, each on its own
//    thread; further ones wait in the backlog (the accepting thread never
//    serves one), and while they do, connections that have sent nothing (new
//    or idle keep-alive ones) are closed to make room;
//  - a request head must be in whole within kHeadSeconds of its first byte;
//    a head the library could not parse ends its connection;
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
// Time for a request head from its first byte to its end, seconds: a head
// comes in one or two segments, so this leaves room for a few retransmissions
// on a lossy link and none for a client that sends a byte now and then.
constexpr int kHeadSeconds = 10;
// Memory that the in-memory request bodies of all connections hold together.
constexpr std::size_t kBodyMemoryBytes = 32u * 1024u * 1024u;

// Bytes of the body memory bound taken by requests now (for tests and figures).
std::size_t bodyMemoryInUse();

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
    // Answers a reply of the transport's own (a refused body or framing)
    // with the headers the request's mount gives every reply: the no-cache
    // header, and the mount's wrapper (the API's CORS layer).
    void answer(ResponseWriter &w, Request &req, const Handler &reply) const;

private:
    struct Mount {
        std::string prefix;
        Handler handler;
        const Router *router = nullptr;
        Middleware wrap;
    };
    // The mount with the longest prefix of the path, or null.
    const Mount *mountFor(const std::string &path) const;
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
    bool waitForRequest(int fd);
    bool placeWanted();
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
