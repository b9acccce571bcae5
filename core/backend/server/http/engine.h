#pragma once

// cpp-httplib's request parsing and reply writing, run on the server's own
// connection streams and configured by Server::configure (engine.cpp):
//  - framing, before any body is read: a Content-Length that is not a
//    number, or two different ones, is refused at once (400), one beyond the
//    route's cap too (413); a GET, HEAD or OPTIONS body needs a length (411);
//  - bodies of routes that do not stream are read, at most kMaxBodyBytes,
//    before the handler runs (http/body_reading.h): one too slow is answered
//    408, one that finds no room in the body memory bound 503, and the
//    handler does not run; a body cut off reaches its handler empty, with its
//    error;
//  - a reply of the transport's own, a head the library could not parse and
//    a body left unread (also by a reply of the library's own) end the
//    connection; a handler that throws is answered 500 when nothing has been
//    sent, a body whose reading throws 400, each with the envelope, and no
//    reply carries an exception's text;
//  - replies are compressed as the request accepts (http/compression.h).
#include <httplib.h>

namespace vx::http::detail {

class Engine : public httplib::Server {
public:
    // Serves one request from the stream; false when the connection is done
    // with: nothing more to read, a request it could not parse, or a reply
    // that ends it.
    bool serveRequest(httplib::Stream &strm, bool closeAfter);
    // The library stops writing replies from a content provider once it
    // believes its own listening socket closed: it is told about ours.
    void setRunning(bool running, int fd) { svr_sock_ = running ? fd : INVALID_SOCKET; }
};

} // namespace vx::http::detail
