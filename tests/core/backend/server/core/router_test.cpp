// Router: every pattern of the system's route list compiles and matches a
// sample path; expressions bind the whole decoded variable; 404 against 405;
// middleware runs only for matched routes.

#include "http/middleware.h"
#include "http/router.h"
#include "route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using vx::http::Request;
using vx::http::ResponseWriter;
using vx::http::Router;

namespace {

using route_table::kRoutes;
using route_table::RouteCase;

// A router holding the whole list under /vx/v1; each handler reports its index.
struct FullRouter {
    Router root;
    // Bound to the router that root made, so root must be declared before api. The handlers
    // registered below capture this, so a FullRouter has to stay where it was built.
    Router &api = root.subrouter("/vx/v1");
    int hit = -1;
    FullRouter() {
        for (std::size_t i = 0; i < kRoutes.size(); ++i)
            api.handle(kRoutes[i].method, kRoutes[i].pattern,
                       [this, i](ResponseWriter &, Request &) { hit = static_cast<int>(i); });
    }
};

// Runs one request through the router without a transport and returns the raw response, with any
// headers the middleware set. The variables are copied out after the call, since it is the router
// that fills req.vars.
httplib::Response serve(const Router &r, const std::string &method, const std::string &path,
                        std::map<std::string, std::string> *vars = nullptr) {
    httplib::Response raw;
    ResponseWriter w(raw);
    Request req;
    req.method = method;
    req.path = path;
    r.serve(w, req);
    if (vars) *vars = req.vars;
    // A handler that writes no status counts as 200. The handlers of FullRouter write nothing, so
    // a plain match reads as 200 while a refusal shows the 404 or 405 the router wrote.
    raw.status = w.statusWritten() ? w.status() : 200;
    return raw;
}

TEST(RouterTable, EveryRouteOfTheSystemMatchesItsSample) {
    FullRouter fr;
    // 96 in all: the routes were registered on the subrouter, yet the root has to list them.
    // Adding a route to the table means changing this sum too.
    EXPECT_EQ(fr.root.routes().size(), 34u + 39u + 23u);
    for (std::size_t i = 0; i < kRoutes.size(); ++i) {
        SCOPED_TRACE(std::string(kRoutes[i].method) + " " + kRoutes[i].pattern);
        // Cleared before each request, or a route whose handler did not run could pass on an index
        // left from before.
        fr.hit = -1;
        std::map<std::string, std::string> vars;
        auto res = serve(fr.root, kRoutes[i].method, std::string("/vx/v1") + kRoutes[i].sample, &vars);
        EXPECT_EQ(res.status, 200);
        // The index tells which handler ran. If an earlier pattern swallowed this sample, the
        // status would still be 200 and only the index would differ.
        EXPECT_EQ(fr.hit, static_cast<int>(i));
        EXPECT_EQ(vars, kRoutes[i].vars);
    }
}

TEST(RouterTable, MismatchesAnswer404Or405) {
    FullRouter fr;
    struct Case {
        const char *method, *path;
        int status;
    };
    // A path that fits no pattern gives 404; a path that fits one under another method gives 405.
    // The row with "True" also pins that matching respects case.
    const Case cases[] = {
        {"PUT", "/vx/v1/player/pl/abc/play", 404},          // letters where the number goes
        {"PUT", "/vx/v1/player/pl/5a/play", 404},           // the expression must cover the whole variable
        {"PUT", "/vx/v1/network/wireless", 405},            // GET/POST only
        {"DELETE", "/vx/v1/logger/getLevel", 405},
        {"PUT", "/vx/v1/packages/auto-update/truefalse", 404},
        {"PUT", "/vx/v1/packages/auto-update/True", 404},
        {"PUT", "/vx/v1/pl/assign-zone/1,2,3", 404},        // one variable short
        {"PUT", "/vx/v1/pl/assign-zone/1,2,3,4,5", 404},
        {"GET", "/vx/v1/playlists/", 404},                  // no trailing-slash match
        {"GET", "/vx/v1/network/", 404},                    // an empty variable
        {"GET", "/vx/v1/network/a/b", 404},
        {"GET", "/vx/v2/playlists", 404},
        {"GET", "/playlists", 404},
        {"PUT", "/vx/v1/triggering/dmx/universe/--1", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        fr.hit = -1;
        auto res = serve(fr.root, c.method, c.path);
        EXPECT_EQ(res.status, c.status);
        // Still -1: neither kind of refusal may run a handler.
        EXPECT_EQ(fr.hit, -1);
    }
}

TEST(Router, OverlongVariableSegmentsAreNoMatch) {
    // Far beyond any variable of the API; matching such a segment must not
    // exhaust the stack of the connection's thread.
    FullRouter fr;
    // 1025 is the first length past the bound, next to the 1024 that still matches below. A run of
    // 'w' is a valid value there, so for the network path the length alone causes the 404.
    for (std::size_t n : {1025u, 8000u, 200000u}) {
        SCOPED_TRACE(n);
        fr.hit = -1;
        EXPECT_EQ(serve(fr.root, "GET", "/vx/v1/pl/" + std::string(n, '7')).status, 404);
        EXPECT_EQ(serve(fr.root, "GET", "/vx/v1/network/" + std::string(n, 'w')).status, 404);
        EXPECT_EQ(fr.hit, -1);
    }
    // Up to the bound a segment still matches.
    std::map<std::string, std::string> vars;
    EXPECT_EQ(serve(fr.root, "GET", "/vx/v1/network/" + std::string(1024, 'w'), &vars).status, 200);
    EXPECT_EQ(vars["type"].size(), 1024u);
}

TEST(Router, VariablesAreMatchedOnTheDecodedText) {
    Router r;
    std::string got;
    // The class holds a blank but no '%' and no digits, so "a b" matches while the encoded "a%20b"
    // could not.
    r.handle("GET", "/t/{name:[a-z ]+}", [&](ResponseWriter &, Request &q) { got = q.var("name"); });
    // The transport hands the router the decoded path ("%20" already a blank).
    EXPECT_EQ(serve(r, "GET", "/t/a b").status, 200);
    EXPECT_EQ(got, "a b");
}

TEST(Router, MalformedPatternsAreRefusedAtRegistration) {
    Router r;
    auto h = [](ResponseWriter &, Request &) {};
    // The four refusals are a brace never closed, a character class never closed, an empty
    // variable name and a pattern without its leading slash. The type matters: a std::regex_error
    // is a runtime_error and would not satisfy these checks.
    EXPECT_THROW(r.handle("GET", "/a/{x", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET", "/a/{x:[0-9}", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET", "/a/{:[0-9]+}", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET", "a", h), std::invalid_argument);
}

TEST(Router, ExpressionsWithGroupsKeepLaterVariablesInPlace) {
    Router r;
    std::map<std::string, std::string> vars;
    // The inner group takes a capture number of its own. With a group around each variable,
    // "xyx,42" gives 1 = "xyx", 2 = "x" (the last repeat) and 3 = "42", so counting variables
    // straight through would hand b the "x".
    r.handle("GET", "/g/{a:(x|y)+},{b:[0-9]+}", [&](ResponseWriter &, Request &q) { vars = q.vars; });
    EXPECT_EQ(serve(r, "GET", "/g/xyx,42").status, 200);
    EXPECT_EQ(vars["a"], "xyx");
    EXPECT_EQ(vars["b"], "42");
}

TEST(Router, MiddlewareRunsForMatchedRoutesOnlyOuterFirst) {
    Router root;
    std::vector<std::string> order;
    // Builds a middleware that notes its name before it calls the next handler, so the list reads
    // from the outermost layer inwards. The list is captured by reference and must outlive the
    // routers' handlers.
    auto mw = [&order](const char *name) {
        return [&order, name](vx::http::Handler next) {
            return [&order, name, next](ResponseWriter &w, Request &r) {
                order.push_back(name);
                next(w, r);
            };
        };
    };
    root.use(mw("root"));
    root.use(vx::http::cacheControl);
    Router &api = root.subrouter("/vx/v1");
    api.use(mw("api"));
    api.handle("GET", "/x", [&](ResponseWriter &, Request &) { order.push_back("handler"); });

    auto ok = serve(root, "GET", "/vx/v1/x");
    EXPECT_EQ(order, (std::vector<std::string>{"root", "api", "handler"}));
    EXPECT_EQ(ok.get_header_value("Cache-Control"), vx::http::kCacheControlValue);

    order.clear();
    auto missing = serve(root, "GET", "/vx/v1/y");
    auto wrong = serve(root, "POST", "/vx/v1/x");
    // Neither the unknown path nor the wrong method reached a middleware of the root or of the
    // subrouter. That is also why the two replies lack the Cache-Control header checked below.
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_FALSE(missing.has_header("Cache-Control"));
    EXPECT_FALSE(wrong.has_header("Cache-Control"));
}

} // namespace
