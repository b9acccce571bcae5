// A peer floods the Art-Net port with malformed datagrams (20000 a second)
// while a cuelist plays and a recording runs: no program ends, the recording
// holds every good packet of the console in order and nothing of the flood,
// and the node receives every frame with the recorded spacing.
// The CI run floods for 3 s; by hand: --flood-seconds=10.

#include "faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace vxtest;
using namespace std::chrono_literals;
using namespace faults;

namespace {

int gFloodSeconds = 3;

// The known-stream indices of a cue file's packets, for failure messages.
std::string indices(const std::string &path) {
    const CueFile cue = readCue(path);
    std::string s = cue.wellFormed ? "" : "(not well formed) ";
    for (const auto &p : cue.packets) s += std::to_string(knownIndex(p)) + " ";
    return s + "| rest " + std::to_string(cue.rest.size()) + " bytes";
}

// Datagrams the parser refuses or ignores, none of them an ArtDmx it accepts
// (nor a poll or trigger, which the device would act on).
std::vector<Bytes> malformed() {
    std::vector<Bytes> out;
    out.push_back({});                                             // empty
    out.push_back(Bytes(40, 0xAA));                                // no Art-Net ID
    out.push_back({'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00});   // ID and half an OpCode
    Bytes cut = knownPacket(7);
    cut.resize(14);                                                // ArtDmx cut in its header
    out.push_back(cut);
    Bytes promise = knownPacket(9);
    promise[17] = 200;                                             // Length promises 200 slots, 8 follow
    out.push_back(promise);
    Bytes over = st::art_dmx(0, Bytes(100, 0xAA));
    over[16] = 600 >> 8;                                           // Length above 512
    over[17] = 600 & 0xFF;
    out.push_back(over);
    Bytes unknown = st::art_dmx(0, Bytes(20, 0x55));
    unknown[8] = 0x34;                                             // an OpCode nobody knows
    unknown[9] = 0x12;
    out.push_back(unknown);
    return out;
}

TEST(Flood, MalformedFloodLeavesRecordingAndPlaybackWhole) {
    // The cue outlasts the flood: 40 ms apart.
    constexpr uint64_t kSpacingNs = 40'000'000;
    const int frames = gFloodSeconds * 25 + 25;
    ::mkdir((kData + "/effects").c_str(), 0755);
    ::mkdir((kData + "/effects/5").c_str(), 0755);
    writeCue(kData + "/effects/show.cue", frames, kSpacingNs);
    writeShowFiles("effects/show.cue");
    ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    Node node;

    auto r = c->Put("/vx/v1/grabber/pl/5/start/rec");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const pid_t recorder = onlyPidOf("streamtap"), input = onlyPidOf("trigwatch");
    ASSERT_GT(recorder, 0);
    ASSERT_GT(input, 0);

    // 20 datagrams every millisecond, paced against the clock, until all are
    // sent: a busy machine may stretch the flood but never thins it.
    const long floodCount = gFloodSeconds * 20000L;
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const int fd = st::peer_socket(0);
        const auto bad = malformed();
        auto next = std::chrono::steady_clock::now();
        for (long n = 0; n < floodCount;) {
            for (int i = 0; i < 20; ++i, ++n) {
                const Bytes &b = bad[static_cast<std::size_t>(n) % bad.size()];
                st::send_to(fd, b, "10.66.0.1", 6454);
            }
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
        flooding = false;
    });
    // The console's good packets, 20 ms apart, through the flood.
    std::atomic<int> good{0};
    std::thread console([&] {
        const int fd = st::peer_socket(0);
        for (int k = 0; flooding; ++k) {
            st::send_to(fd, knownPacket(k), "10.66.0.1", 6454);
            ++good;
            std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
    });

    r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto played = node.receive(static_cast<std::size_t>(frames), std::chrono::seconds(frames / 25 * 2 + 20));
    flood.join();
    console.join();

    // Every frame, in order.
    ASSERT_EQ(played.size(), static_cast<std::size_t>(frames));
    for (int k = 0; k < frames; ++k)
        ASSERT_EQ(playedIndex(played[k].data), k) << "frame " << k << ": " << hex(played[k].data);
    // The spacing, at the node's kernel time stamps. A player that does not
    // wait, or plays at double speed, spans half the recorded time or less.
    // Single gaps prove nothing here: on a busy machine the recorder drains
    // its flooded socket in bursts and forwards the frames queued behind the
    // flood back to back, a correct player's included. Bounds: the whole span
    // 0.8 to 1.6 times the recorded one plus 0.5 s of start-up and scheduling
    // delay.
    const double span = played.back().time - played.front().time;
    const double recorded = (frames - 1) * static_cast<double>(kSpacingNs) / 1e9;
    EXPECT_GT(span, recorded * 0.8) << span << " s played, " << recorded << " s recorded";
    EXPECT_LT(span, recorded * 1.6 + 0.5) << span << " s played, " << recorded << " s recorded";

    // The recording holds every good packet and no datagram of the flood.
    const std::string rec = kData + "/effects/5/rec";
    EXPECT_TRUE(waitFor([&] { return readCue(rec).packets.size() >= static_cast<std::size_t>(good.load()); }, 15s))
        << readCue(rec).packets.size() << " of " << good.load() << " good packets recorded; indices: " << indices(rec);
    r = c->Put("/vx/v1/grabber/stop");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const CueFile cue = readCue(rec);
    EXPECT_TRUE(cue.wellFormed);
    EXPECT_TRUE(cue.rest.empty()) << hex(cue.rest);
    ASSERT_EQ(cue.packets.size(), static_cast<std::size_t>(good.load()));
    for (std::size_t k = 0; k < cue.packets.size(); ++k)
        ASSERT_EQ(cue.packets[k], knownPacket(static_cast<int>(k))) << "packet " << k << ": " << hex(cue.packets[k]);

    // Nothing crashed: the same programs run and the server answers.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(onlyPidOf("streamtap"), recorder);
    EXPECT_EQ(onlyPidOf("trigwatch"), input);
    EXPECT_GT(onlyPidOf("framecast"), 0);
    r = c->Get("/vx/v1/playlists");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--flood-seconds=", 0) == 0) gFloodSeconds = std::max(1, std::min(60, std::atoi(a.c_str() + 16)));
    }
    return RUN_ALL_TESTS();
}
