#pragma once

// The API router. Patterns hold literal segments and variables in braces:
// "{name}" matches one whole path segment; "{name:regex}" matches only when the
// whole decoded text of the variable matches the expression. Several variables
// may share one segment, separated by literal text such as commas:
// "/pl/assign-zone/{playlist:[0-9]+},{effect:[0-9]+}". Each route names one
// method. A path that matches no route is answered 404, one that matches only
// routes of other methods 405; neither reply goes through the middleware.

#include "http/request.h"

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vx::http {

class Route {
public:
    // The handler reads the body itself (Request::readBody) instead of the
    // transport reading it before the handler.
    Route &streamBody() {
        streaming_ = true;
        return *this;
    }
    bool streaming() const { return streaming_; }
    const std::string &method() const { return method_; }
    const std::string &pattern() const { return pattern_; }
    const Handler &handler() const { return handler_; }

    // Matches a decoded path; fills vars on success.
    bool matchPath(const std::string &path, std::map<std::string, std::string> &vars) const;

    bool matchSegments(const std::vector<std::string> &segs, std::map<std::string, std::string> &vars) const;

private:
    friend class Router;
    struct Segment {
        bool literal = true;
        std::string text;            // literal segment
        std::regex re;               // variable segment, anchored
        std::vector<std::pair<std::string, std::size_t>> groups; // variable name, capture group
    };
    std::string method_;
    std::string pattern_; // full pattern including the router prefix
    Handler handler_;
    bool streaming_ = false;
    std::vector<Segment> segments_;
};

class Router {
public:
    explicit Router(std::string prefix = "");

    // Registers a route. A malformed pattern or expression throws
    // std::invalid_argument (a programming error, found at start-up).
    Route &handle(const std::string &method, const std::string &pattern, Handler handler);

    // A sub-router for routes under prefix (e.g. "/vx/v1"); owned by this router.
    Router &subrouter(const std::string &prefix);

    // Middleware run for every matched route of this router and its
    // sub-routers, outermost first in installation order.
    void use(Middleware m);

    enum class Result { Found, NotFound, MethodNotAllowed };
    struct Match {
        const Route *route = nullptr;
        std::map<std::string, std::string> vars;
        std::vector<const Middleware *> middleware;
    };
    Result match(const std::string &method, const std::string &path, Match &m) const;

    // Matches and serves: 404/405 replies, or the route's handler wrapped in the
    // middleware with req.vars set.
    void serve(ResponseWriter &w, Request &req) const;
    // Serves an already computed match.
    static void serveMatch(const Match &m, Result r, ResponseWriter &w, Request &req);

    // Every route, in registration order (this router, then sub-routers in
    // creation order, recursively interleaved by registration time).
    std::vector<const Route *> routes() const;

private:
    bool matchInto(const std::string &method, const std::vector<std::string> &segs, Match &m,
                   bool &otherMethod) const;
    void collect(std::vector<const Route *> &out) const;

    std::string prefix_;
    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<std::unique_ptr<Router>> subs_;
    // Registration order: routes and sub-routers as they were added.
    std::vector<std::pair<const Route *, const Router *>> order_;
    std::vector<Middleware> middleware_;
};

} // namespace vx::http
