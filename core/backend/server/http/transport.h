#pragma once

// The HTTP server: cpp-httplib parses requests and writes replies (through
// http/engine.h), on sockets of its own:
//  - it binds the address it is given and listens with the system's full
//    backlog; the event loop (http/event_loop.h) holds the connections
//    between requests and reads their heads;
//  - a complete head goes to a worker, at most kMaxRequests at once (the rest
//    wait in turn), which serves the requests on its connection while their
//    heads are in and hands the connection back to the loop;
//  - every read and write has a no-progress time-out (60 s), also the idle
//    limit of a keep-alive connection; a client that has closed only its
//    sending side still gets its reply;
//  - a reply that ends its connection is followed by an orderly close; the
//    actions that wait for a reply run once it has been sent;
//  - stop() ends listening, and serve() returns once every worker is done.
// Requests go to the handlers of a Mux (http/mux.h).
#include "http/body_budget.h"
#include "http/event_loop.h"
#include "http/mux.h"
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

namespace detail {
class Engine;
}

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
    friend struct EventLoop::Impl;
    void configure();
    void dispatch(Handed h);
    void work();
    void serveHanded(Handed h);
    void giveBack(Handed h);
    const Mux &mux_;
    std::unique_ptr<detail::Engine> svr_;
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
