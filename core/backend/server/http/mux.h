#pragma once

// The dispatcher of path-prefix mounts:
//  - the longest mount prefix of a request's path wins; no mount gives 404;
//  - an unclean path is redirected (301) to its clean form, keeping the
//    query, and a mount prefix without its trailing "/" to the prefix; a
//    path with a control character is never echoed into a redirect;
//  - a router's streaming routes are reported, so their bodies are left to
//    the handler;
//  - the transport's own replies get the headers the mount gives every reply.
#include "http/request.h"
#include "http/router.h"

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

// Redirects (301) to a location, absolute or relative to the request: `to`
// is a path, escaped here; the request's query is kept.
void redirectTo(ResponseWriter &w, const Request &r, const std::string &to);

} // namespace vx::http
