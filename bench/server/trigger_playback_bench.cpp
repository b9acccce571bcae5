// Trigger to first frame, with the real server, recorder, player and input
// services in the device sandbox (run with --seed): the time from an ArtTrigger
// datagram sent in the peer namespace, or a note-on written to /dev/midi, to the
// first ArtDmx frame of the cuelist it starts arriving at the peer. Baselines in
// the same window: PUT /vx/v1/player/pl/5/play to the first frame, and the
// player service's own play_playlist call on the bus to the first frame; where
// the caller gets an answer, the time splits into the call (request to answer)
// and the rest (answer to the first frame: render thread, send, recorder; below
// zero when the frame came before the answer). Frame times are the kernel's
// receive times at the peer. First
// of all, a route that makes one bus call (GET /vx/v1/grabber/status) against
// one that makes none (GET /vx/v1/nodes/unicast-enabled), interleaved.
// Prints p50, p99 and max per path over N starts (default 50), with the load
// average before and after.
//   trigger_playback_bench [N]

#include "bus/dbus_client.h"
#include "server_fixture.h"
#include "support.h"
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

} // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::max(1, std::min(500, std::atoi(argv[1]))) : 50;
    ::mkdir((kData + "/cfg").c_str(), 0755);
    vxtest::writeFile(kData + "/playlists/playlists.json", R"([{"Id":5,"Name":"bench","Loop":true}])");
    vxtest::writeFile(kData + "/playlists/5.json",
                      R"([{"Id":1,"path":"effects/5/cue","name":"cue","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                      R"("universes":[{"id":0,"zone":-1}]}])");
    vxtest::writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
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

    // start() returns once the caller has its answer (for the paths that get one).
    auto measure = [&](const char *name, const std::function<void()> &start, const std::function<void()> &stop,
                       bool answered) {
        std::vector<double> ms, call, rest;
        int lost = 0;
        for (int i = 0; i < n; ++i) {
            quiet(listener, 100);
            const Wall::time_point t0 = Wall::now();
            start();
            const Wall::time_point t1 = Wall::now();
            Wall::time_point t2;
            if (firstFrame(node, t2, 3000)) {
                ms.push_back(msBetween(t0, t2));
                call.push_back(msBetween(t0, t1));
                rest.push_back(msBetween(t1, t2));
            } else {
                ++lost;
            }
            stop();
            std::this_thread::sleep_for(50ms);
        }
        report(name, ms, lost);
        if (!answered || ms.empty()) return;
        // Each share at the start's own p50 and p99 (the shares of one start add up).
        std::vector<std::size_t> order(ms.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return ms[x] < ms[y]; });
        auto at = [&](double p) { return order[std::min(order.size() - 1, static_cast<std::size_t>(p * (order.size() - 1) + 0.5))]; };
        const std::size_t m = at(0.5), q = at(0.99);
        std::printf("%-14s   call %6.2f / %6.2f ms, answer to frame %6.2f / %6.2f ms (at p50 / p99)\n", "", call[m],
                    call[q], rest[m], rest[q]);
        const Stats cs = stats(call), rs = stats(rest);
        std::printf("%-14s   call alone p50 %.2f p99 %.2f max %.2f; answer to frame p50 %.2f p99 %.2f max %.2f ms\n", "",
                    cs.p50, cs.p99, cs.max, rs.p50, rs.p99, rs.max);
    };
    vx::Error err;
    auto bus = vx::bus::Connection::session(err);
    if (bus) {
        const std::string fc = "com.vomiraserver.Framecast";
        measure(
            "service", [&] { bus->call(fc, "/", "play_playlist", {vx::bus::Value::int32(5)}); },
            [&] { bus->call(fc, "/", "stop_playlist", {vx::bus::Value::int32(5)}); }, true);
    }
    measure(
        "http", [&] { c->Put("/vx/v1/player/pl/5/play"); }, [&] { c->Put("/vx/v1/player/pl/5/stop"); }, true);
    measure(
        "artnet", [&] { st::send_to(sender, st::art_trigger(1, 5), "10.66.0.1", 6454); },
        // Stopped by ArtTrigger 2: a second play trigger right after the first
        // would count as the same held trigger.
        [&] {
            st::send_to(sender, st::art_trigger(2, 5), "10.66.0.1", 6454);
            vxtest::waitFor([&] {
                auto s = c->Get("/vx/v1/player/status");
                return s && s->body.find("\"id\":5,\"speedBoost\":0,\"status\":\"idle\"") != std::string::npos;
            });
        },
        false);
    int midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const unsigned char note[] = {0x90, 5, 100};
    measure(
        "midi", [&] { (void)!::write(midi, note, sizeof note); }, [&] { c->Put("/vx/v1/player/pl/5/stop"); }, false);
    if (midi >= 0) ::close(midi);
    loadavg("after");
    ::close(sender);
    return 0;
}
