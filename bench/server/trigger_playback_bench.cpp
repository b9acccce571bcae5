// Trigger to first frame, with the real server, recorder, player and input
// services in the device sandbox (run with --seed): the time from an ArtTrigger
// datagram sent in the peer namespace, or a note-on written to /dev/midi, to the
// first ArtDmx frame of the cuelist it starts arriving at the peer. Baselines in
// the same window: PUT /vx/v1/player/pl/5/play to the first frame, and the
// player service's own play_playlist call on the bus to the first frame.
// Prints p50, p99 and max per path over N starts (default 50).
//   trigger_playback_bench [N]

#include "bus/dbus_client.h"
#include "server_fixture.h"
#include "support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kData = "/opt/vomira/data";

bool isArtDmx(const st::Bytes &b) { return b.size() >= 18 && b[8] == 0x00 && b[9] == 0x50; }

// Waits for the first ArtDmx on fd; its arrival time.
bool firstFrame(int fd, Clock::time_point &at, int timeoutMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    st::Bytes b;
    while (Clock::now() < end) {
        if (!st::receive(fd, b, 50)) continue;
        if (isArtDmx(b)) {
            at = Clock::now();
            return true;
        }
    }
    return false;
}

// Drops frames until none arrives for quietMs.
void quiet(int fd, int quietMs) {
    st::Bytes b;
    while (st::receive(fd, b, quietMs)) {
    }
}

void report(const char *name, std::vector<double> ms, int lost) {
    if (ms.empty()) {
        std::printf("%-8s no start reached the peer (%d lost)\n", name, lost);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5))]; };
    std::printf("%-8s n=%zu lost=%d  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, ms.size(), lost, pct(0.5),
                pct(0.99), ms.back());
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
    int listener = st::peer_socket(6454); // the node the cuelist plays to

    auto measure = [&](const char *name, const std::function<void()> &start, const std::function<void()> &stop) {
        std::vector<double> ms;
        int lost = 0;
        for (int i = 0; i < n; ++i) {
            quiet(listener, 100);
            const Clock::time_point t0 = Clock::now();
            start();
            Clock::time_point t1;
            if (firstFrame(listener, t1, 3000))
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            else
                ++lost;
            stop();
            std::this_thread::sleep_for(50ms);
        }
        report(name, ms, lost);
    };
    vx::Error err;
    auto bus = vx::bus::Connection::session(err);
    if (bus) {
        const std::string fc = "com.vomiraserver.Framecast";
        measure(
            "service", [&] { bus->call(fc, "/", "play_playlist", {vx::bus::Value::int32(5)}); },
            [&] { bus->call(fc, "/", "stop_playlist", {vx::bus::Value::int32(5)}); });
    }
    measure(
        "http", [&] { c->Put("/vx/v1/player/pl/5/play"); }, [&] { c->Put("/vx/v1/player/pl/5/stop"); });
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
        });
    int midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const unsigned char note[] = {0x90, 5, 100};
    measure(
        "midi", [&] { (void)!::write(midi, note, sizeof note); }, [&] { c->Put("/vx/v1/player/pl/5/stop"); });
    if (midi >= 0) ::close(midi);
    ::close(listener);
    ::close(sender);
    return 0;
}
