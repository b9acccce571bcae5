// Figures for the server's hot paths: route matching over the full route
// list, the reply envelope, and binder decoding/encoding of a small record.

#include "http/router.h"
#include "response.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

namespace {

// Each row is a method and a pattern, and BM_RouteMatch registers them in this order. A brace
// names a path variable, and a colon inside it starts the regular expression for that variable.
const char *const kPatterns[][2] = {
    {"GET", "/network/{type}"}, {"POST", "/network/{type}"}, {"PUT", "/logger/setLevel/{level:[0-9]+}"},
    {"PUT", "/packages/auto-update/{auto_update:true|false}"}, {"GET", "/system/datetime"},
    {"GET", "/pl/{key:[0-9]+}"}, {"POST", "/pl/{key:[0-9]+}"}, {"DELETE", "/pl/{pl:[0-9]+}/{item:[0-9]+}"},
    {"PUT", "/pl/assign-zone/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+},{zone:[0-9]+}"},
    {"GET", "/playlists"}, {"PUT", "/player/pl/{pl:[0-9]+}/play"}, {"PUT", "/player/pl/{pl:[0-9]+}/stop"},
    {"PUT", "/player/pl/{pl:[0-9]+}/brightness/{brightness:[0-9]+}"}, {"GET", "/player/status"},
    {"PUT", "/player/schedule/{pl:[0-9]+}/{start_time:[0-9-:apm=]+}/{stop_time:[0-9-:apm=]+}/{repeat:[0-9]+}"},
    {"GET", "/zones/list"}, {"PUT", "/triggering/dmx/action/{key_channel:-?[0-9]+},{value_channel:-?[0-9]+},{step:-?[0-9]+}"},
    {"GET", "/converter/pixel-map/export/{id:[0-9]+}"},
};

// Registration happens before the timed loop, so the figure covers matching alone. With GET, the
// first and third paths fit a row, the second fits the pattern of a row registered for PUT, and
// the last fits none.
void BM_RouteMatch(benchmark::State &state) {
    vx::http::Router root;
    vx::http::Router &api = root.subrouter("/vx/v1");
    for (const auto &p : kPatterns) api.handle(p[0], p[1], [](vx::http::ResponseWriter &, vx::http::Request &) {});
    const char *paths[] = {"/vx/v1/player/status", "/vx/v1/player/pl/12/play",
                           "/vx/v1/converter/pixel-map/export/3", "/vx/v1/no/such"};
    std::size_t i = 0;
    for (auto _ : state) {
        // A new Match each pass keeps captures of an earlier path out of this one; its
        // construction is part of the measured time.
        vx::http::Router::Match m;
        // The index cycles through the four paths, so the result is an average over hits and
        // misses.
        benchmark::DoNotOptimize(root.match("GET", paths[i++ % 4], m));
    }
}
BENCHMARK(BM_RouteMatch);

void BM_Envelope(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(vx::Response::envelope(400, "Cuelist ID has incorrect syntax"));
}
BENCHMARK(BM_Envelope);

struct Iface {
    std::string id, ip, mask, bcast, iface;
    std::map<std::string, std::string> options;
};
// The record is taken by non-const reference, so one list of keys can serve a visitor that fills
// the members and one that reads them.
template <class V>
void fields(V &v, Iface &r) {
    v("id", r.id);
    v("ip", r.ip);
    v("mask", r.mask);
    v("bcast", r.bcast);
    v("iface", r.iface);
    v("options", r.options);
}

void BM_BinderRoundTrip(benchmark::State &state) {
    // The first key is ID while fields() names id, so the decode also meets a key that differs in
    // case.
    const std::string text = R"({"ID":"wireless","ip":"10.0.0.2","mask":"255.255.255.0","bcast":"10.0.0.255",)"
                             R"("iface":"wlan0","options":{"ssid":"net","key_mgmt":"WPA-PSK","version":"RSN"}})";
    for (auto _ : state) {
        // A fresh record per pass makes each decode start from empty strings and an empty map.
        Iface r;
        vx::json::decode(text, r);
        benchmark::DoNotOptimize(vx::json::encode(r));
    }
}
BENCHMARK(BM_BinderRoundTrip);

} // namespace

BENCHMARK_MAIN();
