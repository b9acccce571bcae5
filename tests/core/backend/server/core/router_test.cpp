// Router: every pattern of the system's route list compiles and matches a
// sample path; expressions bind the whole decoded variable; 404 against 405;
// middleware runs only for matched routes.

#include "http/middleware.h"
#include "http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using vx::http::Request;
using vx::http::ResponseWriter;
using vx::http::Router;

namespace {

struct RouteCase {
    const char *method;
    const char *pattern;
    const char *sample;                              // path relative to /vx/v1
    std::map<std::string, std::string> vars;         // expected variables
};

// The whole route list of the server, with one sample path each.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/network/{type}", "/network/wireless", {{"type", "wireless"}}},
    {"POST", "/network/{type}", "/network/ethernet", {{"type", "ethernet"}}},
    {"PUT", "/network/wireless/reconnect", "/network/wireless/reconnect", {}},
    {"PUT", "/network/wireless/reset", "/network/wireless/reset", {}},
    {"PUT", "/grabber/stop", "/grabber/stop", {}},
    {"GET", "/grabber/status", "/grabber/status", {}},
    {"GET", "/logger/getFullLog", "/logger/getFullLog", {}},
    {"GET", "/logger/getLogTail", "/logger/getLogTail", {}},
    {"GET", "/logger/getLevel", "/logger/getLevel", {}},
    {"PUT", "/logger/setLevel/{level:[0-9]+}", "/logger/setLevel/3", {{"level", "3"}}},
    {"GET", "/packages/installed", "/packages/installed", {}},
    {"GET", "/packages/config", "/packages/config", {}},
    {"PUT", "/packages/auto-update/{auto_update:true|false}", "/packages/auto-update/true", {{"auto_update", "true"}}},
    {"PUT", "/packages/usb-update/{usb_update:true|false}", "/packages/usb-update/false", {{"usb_update", "false"}}},
    {"PUT", "/system/restore", "/system/restore", {}},
    {"GET", "/system/is_restore_available", "/system/is_restore_available", {}},
    {"GET", "/system/is_zoneinfo_available", "/system/is_zoneinfo_available", {}},
    {"GET", "/system/is_rtc_available", "/system/is_rtc_available", {}},
    {"GET", "/system/datetime", "/system/datetime", {}},
    {"POST", "/system/datetime", "/system/datetime", {}},
    {"PUT", "/system/reboot", "/system/reboot", {}},
    {"GET", "/nodes/unicast-enabled", "/nodes/unicast-enabled", {}},
    {"PUT", "/nodes/unicast-enabled/{enabled:true|false}", "/nodes/unicast-enabled/true", {{"enabled", "true"}}},
    {"GET", "/nodes/retrieve-detected-nodes", "/nodes/retrieve-detected-nodes", {}},
    {"DELETE", "/nodes/remove-detected-nodes", "/nodes/remove-detected-nodes", {}},
    {"GET", "/nodes/auto-node-detection", "/nodes/auto-node-detection", {}},
    {"PUT", "/nodes/auto-node-detection/{enabled:true|false}", "/nodes/auto-node-detection/false", {{"enabled", "false"}}},
    {"PUT", "/nodes/request-node-detection", "/nodes/request-node-detection", {}},
    {"GET", "/nodes/request-node-detection", "/nodes/request-node-detection", {}},
    {"GET", "/nodes/manual/list", "/nodes/manual/list", {}},
    {"POST", "/nodes/manual/add", "/nodes/manual/add", {}},
    {"POST", "/nodes/manual/update", "/nodes/manual/update", {}},
    {"DELETE", "/nodes/manual/remove/{id:[0-9]+}", "/nodes/manual/remove/12", {{"id", "12"}}},
    {"DELETE", "/nodes/manual/remove-all", "/nodes/manual/remove-all", {}},
    {"PUT", "/grabber/pl/{pl:[0-9]+}/start/{name:[a-zA-Z0-9_-]+}", "/grabber/pl/4/start/take_2-b", {{"pl", "4"}, {"name", "take_2-b"}}},
    {"GET", "/grabber/latest", "/grabber/latest", {}},
    {"PUT", "/cue/duplicate/{pl_id:[0-9]+}/{cue_id:[0-9]+}", "/cue/duplicate/1/2", {{"pl_id", "1"}, {"cue_id", "2"}}},
    {"GET", "/pl/{key:[0-9]+}", "/pl/5", {{"key", "5"}}},
    {"POST", "/pl/{key:[0-9]+}", "/pl/6", {{"key", "6"}}},
    {"DELETE", "/pl/{key:[0-9]+}", "/pl/7", {{"key", "7"}}},
    {"DELETE", "/pl/{pl:[0-9]+}/{item:[0-9]+}", "/pl/7/3", {{"pl", "7"}, {"item", "3"}}},
    {"PUT", "/pl/assign-zone/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+},{zone:[0-9]+}", "/pl/assign-zone/1,22,333,4",
     {{"playlist", "1"}, {"effect", "22"}, {"universe", "333"}, {"zone", "4"}}},
    {"PUT", "/pl/unassign-zone/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+}", "/pl/unassign-zone/1,2,3",
     {{"playlist", "1"}, {"effect", "2"}, {"universe", "3"}}},
    {"PUT", "/pl/skip-universe/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+}", "/pl/skip-universe/9,8,7",
     {{"playlist", "9"}, {"effect", "8"}, {"universe", "7"}}},
    {"GET", "/playlists", "/playlists", {}},
    {"POST", "/playlists", "/playlists", {}},
    {"POST", "/group/icon", "/group/icon", {}},
    {"POST", "/playlists/import", "/playlists/import", {}},
    {"GET", "/playlists/export", "/playlists/export", {}},
    {"PUT", "/playlists/usb-import/{usb_import:true|false}", "/playlists/usb-import/true", {{"usb_import", "true"}}},
    {"GET", "/playlists/usb-import", "/playlists/usb-import", {}},
    {"PUT", "/player/pl/{pl:[0-9]+}/play", "/player/pl/5/play", {{"pl", "5"}}},
    {"PUT", "/player/pl/{pl:[0-9]+}/pause", "/player/pl/5/pause", {{"pl", "5"}}},
    {"PUT", "/player/pl/{pl:[0-9]+}/stop", "/player/pl/5/stop", {{"pl", "5"}}},
    {"PUT", "/player/pl/{pl:[0-9]+}/brightness/{brightness:[0-9]+}", "/player/pl/5/brightness/80", {{"pl", "5"}, {"brightness", "80"}}},
    {"PUT", "/player/pl/{pl:[0-9]+}/speed-boost/{speed_boost:[0-9]+}", "/player/pl/5/speed-boost/150", {{"pl", "5"}, {"speed_boost", "150"}}},
    {"GET", "/player/status", "/player/status", {}},
    {"PUT", "/player/stop", "/player/stop", {}},
    {"PUT", "/player/schedule/{pl:[0-9]+}/{start_time:[0-9-:apm=]+}/{stop_time:[0-9-:apm=]+}/{repeat:[0-9]+}",
     "/player/schedule/3/10:00am/11:30pm/1", {{"pl", "3"}, {"start_time", "10:00am"}, {"stop_time", "11:30pm"}, {"repeat", "1"}}},
    {"PUT", "/player/schedule/reload", "/player/schedule/reload", {}},
    {"GET", "/renderers/get-list", "/renderers/get-list", {}},
    {"PUT", "/renderers/activate/{name:[a-zA-Z0-9_-]+}", "/renderers/activate/main_1", {{"name", "main_1"}}},
    {"GET", "/zones/list", "/zones/list", {}},
    {"POST", "/zones/add", "/zones/add", {}},
    {"POST", "/zones/update", "/zones/update", {}},
    {"DELETE", "/zones/remove/{id:[0-9]+}", "/zones/remove/2", {{"id", "2"}}},
    {"DELETE", "/zones/remove-all", "/zones/remove-all", {}},
    {"GET", "/triggering/{type}", "/triggering/gpio", {{"type", "gpio"}}},
    {"POST", "/triggering/{type}", "/triggering/midi", {{"type", "midi"}}},
    {"GET", "/triggering/dmx/status", "/triggering/dmx/status", {}},
    {"PUT", "/triggering/dmx/universe/{universe:-?[0-9]+}", "/triggering/dmx/universe/-1", {{"universe", "-1"}}},
    {"PUT", "/triggering/dmx/action/{key_channel:-?[0-9]+},{value_channel:-?[0-9]+},{step:-?[0-9]+}", "/triggering/dmx/action/1,-2,3",
     {{"key_channel", "1"}, {"value_channel", "-2"}, {"step", "3"}}},
    {"PUT", "/triggering/dmx/record/{channel:-?[0-9]+},{threshold:-?[0-9]+}", "/triggering/dmx/record/10,128",
     {{"channel", "10"}, {"threshold", "128"}}},
    {"PUT", "/grabber/start/pixel-map", "/grabber/start/pixel-map", {}},
    {"GET", "/converter/status", "/converter/status", {}},
    {"GET", "/converter/last-result", "/converter/last-result", {}},
    {"GET", "/converter/network-config", "/converter/network-config", {}},
    {"POST", "/converter/network-config", "/converter/network-config", {}},
    {"PUT", "/converter/artnet-nodes/capture", "/converter/artnet-nodes/capture", {}},
    {"GET", "/converter/artnet-nodes/empty", "/converter/artnet-nodes/empty", {}},
    {"PUT", "/converter/artnet-nodes/empty", "/converter/artnet-nodes/empty", {}},
    {"GET", "/converter/artnet-nodes/serialize", "/converter/artnet-nodes/serialize", {}},
    {"POST", "/converter/artnet-nodes/import", "/converter/artnet-nodes/import", {}},
    {"GET", "/converter/artnet-nodes/export", "/converter/artnet-nodes/export", {}},
    {"GET", "/converter/universes", "/converter/universes", {}},
    {"POST", "/converter/universes", "/converter/universes", {}},
    {"GET", "/converter/pixel-map/list", "/converter/pixel-map/list", {}},
    {"POST", "/converter/pixel-map/add", "/converter/pixel-map/add", {}},
    {"POST", "/converter/pixel-map/update", "/converter/pixel-map/update", {}},
    {"DELETE", "/converter/pixel-map/remove/{id:[0-9]+}", "/converter/pixel-map/remove/1", {{"id", "1"}}},
    {"DELETE", "/converter/pixel-map/remove-all", "/converter/pixel-map/remove-all", {}},
    {"PUT", "/converter/pixel-map/activate/{id:[0-9]+}", "/converter/pixel-map/activate/2", {{"id", "2"}}},
    {"PUT", "/converter/pixel-map/generate/{id:[0-9]+}", "/converter/pixel-map/generate/3", {{"id", "3"}}},
    {"GET", "/converter/pixel-map/serialize/{id:[0-9]+}", "/converter/pixel-map/serialize/4", {{"id", "4"}}},
    {"POST", "/converter/pixel-map/import/{id:[0-9]+}", "/converter/pixel-map/import/5", {{"id", "5"}}},
    {"GET", "/converter/pixel-map/export/{id:[0-9]+}", "/converter/pixel-map/export/6", {{"id", "6"}}},
};

// A router holding the whole list under /vx/v1; each handler reports its index.
struct FullRouter {
    Router root;
    Router &api = root.subrouter("/vx/v1");
    int hit = -1;
    FullRouter() {
        for (std::size_t i = 0; i < kRoutes.size(); ++i)
            api.handle(kRoutes[i].method, kRoutes[i].pattern,
                       [this, i](ResponseWriter &, Request &) { hit = static_cast<int>(i); });
    }
};

httplib::Response serve(const Router &r, const std::string &method, const std::string &path,
                        std::map<std::string, std::string> *vars = nullptr) {
    httplib::Response raw;
    ResponseWriter w(raw);
    Request req;
    req.method = method;
    req.path = path;
    r.serve(w, req);
    if (vars) *vars = req.vars;
    raw.status = w.statusWritten() ? w.status() : 200;
    return raw;
}

TEST(RouterTable, EveryRouteOfTheSystemMatchesItsSample) {
    FullRouter fr;
    EXPECT_EQ(fr.root.routes().size(), 34u + 39u + 23u);
    for (std::size_t i = 0; i < kRoutes.size(); ++i) {
        SCOPED_TRACE(std::string(kRoutes[i].method) + " " + kRoutes[i].pattern);
        fr.hit = -1;
        std::map<std::string, std::string> vars;
        auto res = serve(fr.root, kRoutes[i].method, std::string("/vx/v1") + kRoutes[i].sample, &vars);
        EXPECT_EQ(res.status, 200);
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
        EXPECT_EQ(fr.hit, -1);
    }
}

TEST(Router, VariablesAreMatchedOnTheDecodedText) {
    Router r;
    std::string got;
    r.handle("GET", "/t/{name:[a-z ]+}", [&](ResponseWriter &, Request &q) { got = q.var("name"); });
    // The transport hands the router the decoded path ("%20" already a blank).
    EXPECT_EQ(serve(r, "GET", "/t/a b").status, 200);
    EXPECT_EQ(got, "a b");
}

TEST(Router, MalformedPatternsAreRefusedAtRegistration) {
    Router r;
    auto h = [](ResponseWriter &, Request &) {};
    EXPECT_THROW(r.handle("GET", "/a/{x", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET", "/a/{x:[0-9}", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET", "/a/{:[0-9]+}", h), std::invalid_argument);
    EXPECT_THROW(r.handle("GET", "a", h), std::invalid_argument);
}

TEST(Router, ExpressionsWithGroupsKeepLaterVariablesInPlace) {
    Router r;
    std::map<std::string, std::string> vars;
    r.handle("GET", "/g/{a:(x|y)+},{b:[0-9]+}", [&](ResponseWriter &, Request &q) { vars = q.vars; });
    EXPECT_EQ(serve(r, "GET", "/g/xyx,42").status, 200);
    EXPECT_EQ(vars["a"], "xyx");
    EXPECT_EQ(vars["b"], "42");
}

TEST(Router, MiddlewareRunsForMatchedRoutesOnlyOuterFirst) {
    Router root;
    std::vector<std::string> order;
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
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_FALSE(missing.has_header("Cache-Control"));
    EXPECT_FALSE(wrong.has_header("Cache-Control"));
}

} // namespace
