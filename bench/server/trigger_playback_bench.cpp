// Trigger to first frame, with the real server, recorder, player and input
// services in the device sandbox (run with --seed): the time from a start to the
// first ArtDmx frame of the cuelist it starts arriving at the peer, for every way
// a show starts: the player service's own play_playlist call on the bus, PUT
// /vx/v1/player/pl/5/play, an ArtTrigger datagram and a DMX control channel sent
// in the peer namespace, a note-on written to /dev/midi and a GPIO button let go
// on the fake GPIO tree. Frame times are the kernel's receive times at the peer.
// First of all, a route that makes one bus call (GET /vx/v1/grabber/status)
// against one that makes none (GET /vx/v1/nodes/unicast-enabled), interleaved.
//
// Each start is split into hops, timed from outside the programs: sent -> the
// trigger signal on the bus (the recorder's or the input service's) -> the
// play_playlist call on the bus -> the player's method return -> the first
// ProxyFrame from the player to the recorder on lo -> the first ArtDmx at the
// node. The bus times come from a monitor connection (BecomeMonitor) that stamps
// each message as its own thread reads it; the ProxyFrame time is the kernel's
// stamp on a packet socket on lo. A hop below zero means the later event came
// first (e.g. the frame left before the answer did).
// Prints p50, p99 and max per path over N starts (default 50), each hop's p50
// and p99 and each hop at the start's own p50 and p99 (those add up to it), with
// the load average before and after.
//   trigger_playback_bench [N]

#include "bus/dbus_client.h"
#include "hop_trace.h"
#include "server_fixture.h"
#include "support.h"
#include "support/fake_gpio.h"
#include "support/timestamped_node.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <functional>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kData = "/opt/vomira/data";

using Wall = std::chrono::system_clock;

// Waits for the first ArtDmx at the node; the kernel's receive time of it, so
// that a caller still waiting for its answer does not delay the reading.
bool firstFrame(testsupport::TimestampedNode &node, Wall::time_point &at, int timeoutMs) {
    const auto got = node.artDmx(1, std::chrono::milliseconds(timeoutMs));
    if (got.empty()) return false;
    at = got[0].at >= 0 ? Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::nanoseconds(got[0].at)))
                        : Wall::now();
    return true;
}

// Drops frames until none arrives for quietMs.
void quiet(int fd, int quietMs) {
    st::Bytes b;
    while (st::receive(fd, b, quietMs)) {
    }
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
};

Stats stats(std::vector<double> ms) {
    Stats s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))]; };
    s.p50 = pct(0.5);
    s.p99 = pct(0.99);
    s.max = ms.back();
    return s;
}

void report(const char *name, const std::vector<double> &ms, int lost) {
    if (ms.empty()) {
        std::printf("%-14s no start reached the peer (%d lost)\n", name, lost);
        return;
    }
    const Stats s = stats(ms);
    std::printf("%-14s n=%zu lost=%d  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, ms.size(), lost, s.p50, s.p99,
                s.max);
}

void loadavg(const char *when) {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    std::printf("load average %s: %s %s %s\n", when, a.c_str(), b.c_str(), c.c_str());
}

template <class T> double msBetween(T a, T b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The player's ProxyFrame to the recorder: a 24-byte head and the ArtDmx.
constexpr std::size_t kProxyFrameSize = 554;

enum Hop { kSent, kSignal, kCall, kReturn, kProxy, kNode, kHops };
const char *const kHopName[kHops] = {"sent", "trigger signal", "play_playlist call", "method return",
                                     "first ProxyFrame", "first ArtDmx"};

// One start's event times (CLOCK_REALTIME ns; -1 when not seen).
struct Trace {
    std::int64_t at[kHops] = {-1, -1, -1, -1, -1, -1};
};

std::int64_t nsOf(Wall::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every hop from the event before it (the trigger signal only where the path has
// one): its p50 and p99 over the starts that saw both ends, and its share at the
// start whose whole time is the p50 and the p99.
void reportHops(const std::vector<Trace> &traces, bool hasSignal) {
    std::vector<Hop> chain = {kSent};
    if (hasSignal) chain.push_back(kSignal);
    for (Hop h : {kCall, kReturn, kProxy, kNode}) chain.push_back(h);
    std::vector<std::size_t> order(traces.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto total = [&](std::size_t i) { return traces[i].at[kNode] - traces[i].at[kSent]; };
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return total(x) < total(y); });
    auto at = [&](double p) { return order[std::min(order.size() - 1, static_cast<std::size_t>(p * (order.size() - 1) + 0.5))]; };
    const std::size_t m = at(0.5), q = at(0.99);
    std::printf("%-14s   %-40s %8s %8s %8s %8s %5s\n", "", "hop (ms)", "p50", "p99", "at p50", "at p99", "seen");
    auto cell = [](const Trace &t, Hop a, Hop b, char *out) {
        if (t.at[a] < 0 || t.at[b] < 0) std::snprintf(out, 16, "%8s", "-");
        else std::snprintf(out, 16, "%8.2f", (t.at[b] - t.at[a]) / 1e6);
    };
    for (std::size_t k = 1; k < chain.size(); ++k) {
        const Hop a = chain[k - 1], b = chain[k];
        std::vector<double> d;
        for (const Trace &t : traces)
            if (t.at[a] >= 0 && t.at[b] >= 0) d.push_back((t.at[b] - t.at[a]) / 1e6);
        const Stats s = stats(d);
        char mid[16], top[16];
        cell(traces[m], a, b, mid);
        cell(traces[q], a, b, top);
        const std::string label = std::string(kHopName[a]) + " -> " + kHopName[b];
        std::printf("%-14s   %-40s %8.2f %8.2f %s %s %5zu\n", "", label.c_str(), s.p50, s.p99, mid, top, d.size());
    }
}

} // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::max(1, std::min(500, std::atoi(argv[1]))) : 50;
    ::mkdir((kData + "/cfg").c_str(), 0755);
    vxtest::writeFile(kData + "/playlists/playlists.json", R"([{"Id":5,"Name":"bench","Loop":true}])");
    vxtest::writeFile(kData + "/playlists/5.json",
                      R"([{"Id":1,"path":"effects/5/cue","name":"cue","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                      R"("universes":[{"id":0,"zone":-1}]}])");
    vxtest::writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
    // Button 8 toggles cuelist 5; key 1 / 2 on channels 1 and 2 of universe 2 (its
    // ArtDmx universe 1) plays / stops the cuelist of the value.
    vxtest::writeFile(kData + "/cfg/triggering.json", R"({"gpio":{"8":5},"midi":{},"artnet":{}})");
    vxtest::writeFile(kData + "/cfg/control.json",
                      R"({"universe":2,"action_key_channel":1,"action_value_channel":2,"action_step":-1,)"
                      R"("record_channel":0,"record_threshold":0})");
    testsupport::buildFakeGpio(); // before the input service starts
    dbus_threads_init_default();
    vxtest::ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    auto c = server.client();
    int sender = st::peer_socket(0);
    // Record a short cue through the server.
    auto r = c->Put("/vx/v1/grabber/pl/5/start/cue");
    if (!r || r->status != 200) {
        std::fprintf(stderr, "recording did not start\n");
        return 1;
    }
    for (int i = 0; i < 20; ++i) {
        st::send_to(sender, st::art_dmx(0, {static_cast<uint8_t>(i), 1, 2, 3}, static_cast<uint8_t>(i + 1)),
                    "10.66.0.1", 6454);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    c->Put("/vx/v1/grabber/stop");
    testsupport::TimestampedNode node(st::peer_socket(6454)); // the node the cuelist plays to
    const int listener = node.fd();

    loadavg("before");
    {
        // One bus call against none, interleaved, on one keep-alive connection.
        std::vector<double> plain, withCall;
        for (int i = 0; i < 2 * n; ++i) {
            const bool call = i % 2;
            const Clock::time_point t0 = Clock::now();
            auto g = c->Get(call ? "/vx/v1/grabber/status" : "/vx/v1/nodes/unicast-enabled");
            const double ms = msBetween(t0, Clock::now());
            if (g && g->status == 200) (call ? withCall : plain).push_back(ms);
        }
        report("route, no call", plain, n - static_cast<int>(plain.size()));
        report("route, 1 call", withCall, n - static_cast<int>(withCall.size()));
        const Stats a = stats(plain), b = stats(withCall);
        std::printf("%-14s p50 %+7.2f ms  p99 %+7.2f ms\n", "bus call costs", b.p50 - a.p50, b.p99 - a.p99);
    }

    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    hoptrace::BusMonitor monitor(address ? address : "");
    if (!monitor.ok()) std::fprintf(stderr, "no bus monitor (%s): no bus hops\n", monitor.error().c_str());
    hoptrace::LoopbackTap tap(6454, kProxyFrameSize);
    if (!tap.ok()) std::fprintf(stderr, "no packet socket on lo: no ProxyFrame hop\n");

    // start() sends the start and returns the time it counts as sent; it returns
    // once the caller has its answer (for the paths that get one). `signal` names
    // the trigger signal of the path, empty when it has none.
    auto measure = [&](const char *name, const std::function<std::int64_t()> &start,
                       const std::function<void()> &stop, bool answered, const std::string &signal) {
        std::vector<double> ms, call, rest;
        std::vector<Trace> traces;
        int lost = 0;
        for (int i = 0; i < n; ++i) {
            quiet(listener, 100);
            tap.drain();
            const std::int64_t t0 = start();
            const Wall::time_point t1 = Wall::now();
            Wall::time_point t2;
            if (firstFrame(node, t2, 3000)) {
                const std::int64_t node_ns = nsOf(t2);
                ms.push_back((node_ns - t0) / 1e6);
                call.push_back((nsOf(t1) - t0) / 1e6);
                rest.push_back((node_ns - nsOf(t1)) / 1e6);
                Trace t;
                t.at[kSent] = t0;
                t.at[kNode] = node_ns;
                t.at[kProxy] = tap.ok() ? tap.first(t0, 200) : -1;
                // The monitor's thread may still be reading the answer.
                const auto end = Clock::now() + 500ms;
                do {
                    const auto events = monitor.since(t0);
                    hoptrace::playCallAndReturn(events, t.at[kCall], t.at[kReturn]);
                    if (!signal.empty()) t.at[kSignal] = hoptrace::firstTrigger(events, signal);
                    if (t.at[kReturn] >= 0 && (signal.empty() || t.at[kSignal] >= 0)) break;
                    std::this_thread::sleep_for(2ms);
                } while (monitor.ok() && Clock::now() < end);
                traces.push_back(t);
            } else {
                ++lost;
            }
            stop();
            std::this_thread::sleep_for(50ms);
            monitor.clear();
        }
        report(name, ms, lost);
        if (ms.empty()) return;
        reportHops(traces, !signal.empty());
        if (!answered) return;
        // The caller's own view: request to answer, answer to frame.
        const Stats cs = stats(call), rs = stats(rest);
        std::printf("%-14s   caller: call p50 %.2f p99 %.2f max %.2f; answer to frame p50 %.2f p99 %.2f max %.2f ms\n",
                    "", cs.p50, cs.p99, cs.max, rs.p50, rs.p99, rs.max);
    };
    auto now = [] { return hoptrace::realtimeNs(); };
    auto waitIdle = [&] {
        vxtest::waitFor([&] {
            auto s = c->Get("/vx/v1/player/status");
            return s && s->body.find("\"id\":5,\"speedBoost\":0,\"status\":\"idle\"") != std::string::npos;
        });
    };
    vx::Error err;
    auto bus = vx::bus::Connection::session(err);
    if (bus) {
        const std::string fc = "com.vomiraserver.Framecast";
        measure(
            "service",
            [&] {
                const std::int64_t t = now();
                bus->call(fc, "/", "play_playlist", {vx::bus::Value::int32(5)});
                return t;
            },
            [&] { bus->call(fc, "/", "stop_playlist", {vx::bus::Value::int32(5)}); }, true, "");
    }
    measure(
        "http",
        [&] {
            const std::int64_t t = now();
            c->Put("/vx/v1/player/pl/5/play");
            return t;
        },
        [&] { c->Put("/vx/v1/player/pl/5/stop"); }, true, "");
    measure(
        "artnet",
        [&] {
            const std::int64_t t = now();
            st::send_to(sender, st::art_trigger(1, 5), "10.66.0.1", 6454);
            return t;
        },
        // Stopped by ArtTrigger 2: a second play trigger right after the first
        // would count as the same held trigger.
        [&] {
            st::send_to(sender, st::art_trigger(2, 5), "10.66.0.1", 6454);
            waitIdle();
        },
        false, "OnArtnetTrigger");
    measure(
        "dmx control",
        [&] {
            const std::int64_t t = now();
            st::send_to(sender, st::art_dmx(1, {1, 5}), "10.66.0.1", 6454);
            return t;
        },
        [&] {
            st::send_to(sender, st::art_dmx(1, {2, 5}), "10.66.0.1", 6454);
            waitIdle();
        },
        false, "OnArtnetTrigger");
    int midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const unsigned char note[] = {0x90, 5, 100};
    measure(
        "midi",
        [&] {
            const std::int64_t t = now();
            (void)!::write(midi, note, sizeof note);
            return t;
        },
        [&] { c->Put("/vx/v1/player/pl/5/stop"); }, false, "OnMidiTrigger");
    if (midi >= 0) ::close(midi);
    // The input service triggers a button when it is let go (held over 9 ms);
    // it reads the buttons in turn, 1 ms each, so the press is held for 40 ms.
    measure(
        "gpio",
        [&] {
            testsupport::setFakeButton(8, true);
            std::this_thread::sleep_for(40ms);
            const std::int64_t t = now();
            testsupport::setFakeButton(8, false);
            return t;
        },
        [&] { c->Put("/vx/v1/player/pl/5/stop"); }, false, "OnGpioTrigger");
    loadavg("after");
    ::close(sender);
    return 0;
}
