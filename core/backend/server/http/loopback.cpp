/*
 * Sends one request over a client connection of its own, blocks for the outcome and folds reply or
 * failure into one LoopbackReply.
 */
#include "http/loopback.h"

#include "util/app.h"

#include <httplib.h>

namespace vx::http {

LoopbackReply loopback(const std::string &host, int port, const std::string &method, const std::string &target,
                       const std::string &body, const std::string &contentType) {
    // Declared first, so destroyed last: on both returns the client is gone before the lock is
    // taken again.
    app::ApiLockReleased released;
    httplib::Client client(host, port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    client.set_write_timeout(30, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    // A POST or PUT names its content type even when empty; a GET without a body does not.
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.body = body;
        req.set_header("Content-Type", contentType);
    }
    LoopbackReply reply;
    httplib::Result res = client.send(req);
    // Only a failed exchange ends here; a 404 or 500 is a reply and leaves error unset.
    if (!res) {
        reply.error = Error("loopback " + method + " " + target + ": " + httplib::to_string(res.error()));
        return reply;
    }
    reply.status = res->status;
    reply.body = res->body;
    return reply;
}

LoopbackReply loopback(const std::string &method, const std::string &target, const std::string &body,
                       const std::string &contentType) {
    return loopback(app::selfHost(), app::selfPort(), method, target, body, contentType);
}

} // namespace vx::http
