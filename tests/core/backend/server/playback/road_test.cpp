// The road of one request with the real programs in the sandbox: the recorder
// records a peer's stream into cuelist 5, the server starts on that data, PUT
// /vx/v1/player/pl/5/play makes the player send the frames through the
// recorder to the peer in the recorded spacing, and the natural end of the
// cuelist comes back as a stop through the server's own stop request.

#include "server_fixture.h"
#include "support/recorded_cue.h"

#include "bus/dbus_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using namespace vxtest;
using namespace std::chrono_literals;

namespace {

// The stream that the peer program sends: packet k on universe 0 or 3, with
// 16 slots k*13 + i*7 + 1.
constexpr int kPackets = 20;
constexpr int kIntervalMs = 40;
int universeOf(int k) { return k % 2 == 0 ? 0 : 3; }
std::vector<uint8_t> slotsOf(int k) {
    std::vector<uint8_t> s;
    for (int i = 0; i < 16; ++i) s.push_back(static_cast<uint8_t>(k * 13 + i * 7 + 1));
    return s;
}

// One ArtDmx datagram seen at the peer.
struct Seen {
    double time = 0; // seconds
    int sequence = 0, universe = 0, length = 0;
    std::vector<uint8_t> slots;
};

// Reads the peer's capture file (pcap, raw IPv4 records).
std::vector<Seen> readCapture(const std::string &path) {
    std::vector<Seen> out;
    const std::string bytes = readFile(path);
    std::size_t at = 24;
    auto u32 = [&](std::size_t i) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + i, 4);
        return v;
    };
    while (at + 16 <= bytes.size()) {
        const uint32_t sec = u32(at), usec = u32(at + 4), len = u32(at + 8);
        const std::size_t data = at + 16;
        if (data + len > bytes.size()) break;
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + data + 28); // past IPv4 and UDP
        Seen s;
        s.time = sec + usec / 1e6;
        s.sequence = p[12];
        s.universe = p[14] | (p[15] << 8);
        s.length = (p[16] << 8) | p[17];
        s.slots.assign(p + 18, p + 18 + std::min(16, s.length));
        out.push_back(s);
        at = data + len;
    }
    return out;
}

std::string runPeer(const std::vector<std::string> &args, int &exitCode) {
    return vxtest::runInPeer(ROAD_PEER, args, exitCode);
}

TEST(ServerRoad, PlayReachesThePeerAndTheEndComesBackAsAStop) {
    const std::string data = "/opt/vomira/data";
    ::mkdir((data + "/effects/5").c_str(), 0755);
    const std::string cue = data + "/effects/5/road";

    // Record the peer's stream with the real recorder.
    vx::Error err;
    auto bus = vx::bus::Connection::session(err);
    ASSERT_TRUE(bus) << err.message();
    const std::string dump = "com.vomiraserver.Streamtap.Dump";
    ASSERT_FALSE(bus->call("com.vomiraserver.Streamtap", "/", "grab", {vx::bus::Value::string(cue)}, nullptr, dump));
    int rc = -1;
    runPeer({"send", "10.66.0.1", std::to_string(kPackets), std::to_string(kIntervalMs)}, rc);
    ASSERT_EQ(rc, 0);
    // A stop ends the recording between two datagrams the recorder has handled: the
    // last one must be in the file first (written out after each batch it reads).
    EXPECT_TRUE(waitFor([&] { return testsupport::holdsPackets(cue, kPackets); }, 30s));
    ASSERT_FALSE(bus->call("com.vomiraserver.Streamtap", "/", "stop", {}, nullptr, dump));
    int recorded = 0;
    const int64_t span = testsupport::recordedSpan(cue, &recorded);
    ASSERT_EQ(recorded, kPackets);
    ASSERT_GT(span, 0);

    // The cuelist that plays it once, and the shipped renderer active.
    writeFile(data + "/playlists/playlists.json", R"([{"Id":5,"Name":"road","Loop":false,"Unique":true}])");
    writeFile(data + "/playlists/5.json",
              R"([{"Id":1,"path":"effects/5/road","name":"road","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
              R"("universes":[{"id":0,"zone":-1},{"id":3,"zone":-1}]}])");
    writeFile(data + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");

    ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    ASSERT_TRUE(syslogHas("[Render::InitializeZones] Initialize zones (name:framecast, size:0)"));

    // The peer listens on the Art-Net port.
    const std::string pcap = "/sandbox/tmp/server-road.pcap";
    std::string captureOut;
    int captureRc = -1;
    std::thread capture([&] { captureOut = runPeer({"capture", pcap, std::to_string(kPackets), "20000"}, captureRc); });
    ASSERT_TRUE(waitFor([&] { return fileExists(pcap); }));
    std::this_thread::sleep_for(100ms);

    auto res = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    capture.join();
    ASSERT_EQ(captureRc, 0) << "the peer did not receive every packet";

    const std::vector<Seen> seen = readCapture(pcap);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPackets));
    for (int k = 0; k < kPackets; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(seen[k].sequence, k + 1);
        EXPECT_EQ(seen[k].universe, universeOf(k));
        EXPECT_EQ(seen[k].length, 16);
        EXPECT_EQ(seen[k].slots, slotsOf(k));
        if (k) {
            EXPECT_GE(seen[k].time, seen[k - 1].time);
        }
    }
    // Coarse check of the spacing: the replay spans about the recorded time.
    const double played = seen.back().time - seen.front().time;
    const double expected = static_cast<double>(span) / 1e9;
    EXPECT_GT(played, expected * 0.5) << played << " s played, " << expected << " s recorded";
    EXPECT_LT(played, expected * 2 + 0.5) << played << " s played, " << expected << " s recorded";

    // The end of the cuelist: the player's signal becomes the server's own
    // stop request, which tells the player and marks the cuelist idle.
    EXPECT_TRUE(syslogHas("[Render::StopPlaylist] Stop playlist (playlistId:5, renderer:framecast)", 15s))
        << syslogText();
    EXPECT_TRUE(waitFor([&] {
        auto s = c->Get("/vx/v1/player/status");
        return s && s->body.find("\"state\":\"stop\"") != std::string::npos &&
               s->body.find("\"id\":5,\"speedBoost\":0,\"status\":\"idle\"") != std::string::npos;
    }));
    EXPECT_NE(readFile(data + "/playlists/playlists.json").find("\"Status\":\"idle\""), std::string::npos);
    // Unloaded in the player: zones can change again.
    res = c->Post("/vx/v1/zones/add", R"({"id":1,"name":"stage","channels":[0,1]})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;

    // A schedule runs through the same road: a daily range that began two
    // seconds ago in the server's zone (the default, Europe/Riga) plays the
    // cuelist at the worker's first tick, and its end comes back as a stop.
    ::setenv("TZ", "Europe/Riga", 1);
    ::tzset();
    auto text = [](std::time_t t) {
        struct tm f {};
        ::localtime_r(&t, &f);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d=%H:%M:%S", &f);
        return std::string(buf);
    };
    const std::time_t now = std::time(nullptr);
    res = c->Put("/vx/v1/player/schedule/5/" + text(now - 2) + "/" + text(now + 600) + "/1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_NE(readFile(data + "/playlists/5.json").find("\"StartTime\":\"" + text(now - 2) + "\""), std::string::npos);
    auto count = [](const std::string &needle) {
        const std::string log = syslogText();
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    // The second play and the second stop of cuelist 5 are the schedule's.
    EXPECT_TRUE(waitFor([&] { return count("[Render::PlayPlaylist] Play playlist (playlistId:5,") >= 2; }, 10s));
    EXPECT_TRUE(waitFor([&] { return count("[Render::StopPlaylist] Stop playlist (playlistId:5,") >= 2; }, 15s))
        << "the scheduled play did not end with a stop";
}

} // namespace
