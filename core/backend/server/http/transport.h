#pragma once

// HTTP transport: a dispatcher of path-prefix mounts (the longest matching
// prefix wins) and the server loop. cpp-httplib parses requests and writes
// replies; this file owns the sockets:
//  - the listening socket has the system's full backlog (SOMAXCONN);
//  - one event loop holds every connection while it has no complete request
//    head (new, idle keep-alive, or sending its head) and reads the heads; a
//    complete head goes to a worker, at most kMaxRequests at once (the rest
//    wait in turn), which serves the request and hands the connection back;
//  - the loop holds at most kMaxHeldConnections connections (it raises the
//    descriptor limit for them within the hard limit, and holds fewer when
//    that is low); when that many are held and another waits to
//    be accepted, the oldest one that has not yet completed a request gives
//    way (one that is being answered, then one that never completed a
//    request, then the longest idle one);
//  - a request head must be in whole within kHeadSeconds of its first byte;
//    a head the library could not parse ends its connection;
//  - replies go out with TCP_NODELAY, a small reply in one send;
//  - every read and write has a no-progress time-out (60 s), also the idle
//    limit of a keep-alive connection; a client that has closed only its
//    sending side still gets its reply;
//  - framing: a Content-Length that is not a number, or two different ones,
//    is refused at once (400), one beyond the route's cap too (413);
//  - bodies of routes that do not stream are read, at most kMaxBodyBytes,
//    before the handler runs; they must come at kMinBodyBytesPerSecond on
//    average after their first kBodyGraceSeconds, with at most
//    kBodyCreditSeconds banked, or the request is answered 408 and not run;
//  - such bodies are charged to a memory bound of kBodyMemoryBytes for the
//    bytes they have received; a body that finds the bound taken waits only
//    for bodies already read in whole to give theirs back, else it is
//    answered 503; a body cut off reaches its handler empty, with its error.
#include "http/request.h"
#include "http/router.h"
#include "util/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vx::http {

// Requests served at once (one worker each).
constexpr std::size_t kMaxRequests = 256;
// Connections held at once, also those being served.
constexpr std::size_t kMaxHeldConnections = 4096;
// Time for a request head from its first byte to its end, seconds: a head
// comes in one or two segments, so this leaves room for a few retransmissions
// on a lossy link and none for a client that sends a byte now and then.
constexpr int kHeadSeconds = 10;
// Memory that the in-memory request bodies of all connections hold together.
constexpr std::size_t kBodyMemoryBytes = 32u * 1024u * 1024u;
// Pace of an in-memory body: the largest (kMaxBodyBytes) takes at most 522 s
// at the minimum rate; a slow Wi-Fi link of 1 Mbit/s sends it in 140 s.
constexpr std::size_t kMinBodyBytesPerSecond = 32u * 1024u;
constexpr int kBodyGraceSeconds = 10;
constexpr int kBodyCreditSeconds = 30;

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
    // The grace before an in-memory body must keep up its minimum rate
    // (kBodyGraceSeconds unless set; for tests).
    void setBodyGrace(std::chrono::milliseconds grace) { bodyGrace_ = grace; }

    // A connection between the loop and a worker.
    struct Handed {
        int fd = -1;
        std::string bytes;                          // read, not yet parsed
        std::chrono::steady_clock::time_point head; // first byte of the head
        bool drain = false;                         // answered: read and drop the rest
        bool close = false;                         // done with: close it
    };

private:
    class Loop;
    void configure();
    void dispatch(Handed h);
    void work();
    void serveHanded(Handed h);
    void giveBack(Handed h);
    const Mux &mux_;
    std::unique_ptr<Engine> svr_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int wakePipe_[2] = {-1, -1};
    int epollFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Handed> queue_;     // complete heads waiting for a worker
    std::vector<Handed> returned_; // connections coming back to the loop
    bool looping_ = false;
    std::size_t workers_ = 0, idleWorkers_ = 0;
    std::vector<std::thread> threads_;
    int port_ = 0;
    std::string host_;
    int timeoutSeconds_ = 60;
    std::chrono::milliseconds bodyGrace_{kBodyGraceSeconds * 1000};
};

// Ignores SIGPIPE for the process: a client that goes away ends nothing.
void ignoreSigpipe();

} // namespace vx::http
