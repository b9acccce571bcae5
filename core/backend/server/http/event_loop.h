#pragma once

// The event loop that holds a server's connections between requests; it runs
// on the thread that calls Server::serve():
//  - it accepts connections (the listening socket has the system's full
//    backlog) and holds every one that has no complete request head (new,
//    idle keep-alive, or sending its head); it reads the heads and hands a
//    complete one to the server's workers, which give the connection back
//    after the reply;
//  - it holds at most kMaxHeldConnections connections, also those being
//    served (it raises the descriptor limit for them within the hard limit,
//    and holds fewer when that is low); when that many are held and another
//    waits to be accepted, the oldest one that has not yet completed a
//    request gives way (one that is being answered, then one that never
//    completed a request, then the longest idle one);
//  - a request head must be in whole within kHeadSeconds of its first byte,
//    and an idle connection sends its next one within the server's time-out,
//    or it is closed;
//  - after a reply that ends its connection, what the client still sends
//    (the rest of a refused body) is read and dropped, at most 30 s and while
//    it keeps coming, so the reply is not lost to a reset;
//  - replies on a connection go out with TCP_NODELAY.
#include "util/error.h"

#include <cstddef>
#include <memory>

namespace vx::http {

// Connections held at once, also those being served.
constexpr std::size_t kMaxHeldConnections = 4096;
// Time for a request head from its first byte to its end, seconds: a head
// comes in one or two segments, so this leaves room for a few retransmissions
// on a lossy link and none for a client that sends a byte now and then.
constexpr int kHeadSeconds = 10;

class Server;

class EventLoop {
public:
    explicit EventLoop(Server &s);
    ~EventLoop();
    // Serves until the server stops; returns the error that ended listening.
    Error run();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vx::http
