// kill -9 of the recorder during a recording: the cue file holds the whole
// packets received up to the kill (at most the last one cut), the bus starts a
// new recorder on the server's next call, and the player plays the file
// through it to the node.

#include "faults.h"
#include "sandbox_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vxtest;
using namespace std::chrono_literals;
using namespace faults;

namespace {

TEST(StreamtapKill, CueFileKeepsWholePacketsAndTheNextCallStartsANewRecorder) {
    writeShowFiles("effects/5/cue");
    ::mkdir((kData + "/effects").c_str(), 0755);
    ::mkdir((kData + "/effects/5").c_str(), 0755);
    const std::string cuePath = kData + "/effects/5/cue";
    ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    Node node;

    auto r = c->Put("/vx/v1/grabber/pl/5/start/cue");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const pid_t recorder = onlyPidOf("streamtap");
    ASSERT_GT(recorder, 0) << "no single recorder runs";

    // The console streams the known packets every 10 ms; the recorder is
    // killed in the middle of the stream, once it has had time to take the
    // packets sent so far.
    constexpr int kBeforeKill = 60;
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread console([&] {
        const int fd = st::peer_socket(0);
        for (int k = 0; sending && k < 3000; ++k) {
            st::send_to(fd, knownPacket(k), "10.66.0.1", 6454);
            ++sent;
            if (k + 1 == kBeforeKill)
                while (sending) std::this_thread::sleep_for(5ms); // the pause in which the kill falls
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
    });
    ASSERT_TRUE(waitFor([&] { return sent >= kBeforeKill; }, 30s));
    // Every datagram sent is in the file (the recorder writes out each batch it
    // reads) before the kill, however far behind a busy machine kept it.
    EXPECT_TRUE(waitFor([&] { return readCue(cuePath).packets.size() >= static_cast<std::size_t>(kBeforeKill); }, 30s))
        << readCue(cuePath).packets.size() << " of " << kBeforeKill << " packets in the file before the kill";
    ASSERT_EQ(::kill(recorder, SIGKILL), 0);
    const int sentAtKill = sent;
    sending = false;
    console.join();
    ASSERT_EQ(sentAtKill, kBeforeKill);

    const CueFile cue = readCue(cuePath);
    EXPECT_TRUE(cue.wellFormed);
    // Every packet received before the kill is in the file, at most the last one cut.
    ASSERT_GE(cue.packets.size() + 1, static_cast<std::size_t>(kBeforeKill)) << "recorded packets lost at the kill";
    ASSERT_LE(cue.packets.size(), static_cast<std::size_t>(sentAtKill));
    for (std::size_t k = 0; k < cue.packets.size(); ++k)
        ASSERT_EQ(cue.packets[k], knownPacket(static_cast<int>(k))) << "packet " << k;
    // A timing record stands before every packet but the first; the one of
    // the packet that was cut may be whole.
    ASSERT_TRUE(cue.delays.size() + 1 == cue.packets.size() || cue.delays.size() == cue.packets.size())
        << cue.delays.size() << " timing records, " << cue.packets.size() << " packets";
    for (uint64_t d : cue.delays) EXPECT_GT(d, 0u);
    // At most the last record cut: the bytes behind the last whole record
    // are a prefix of what comes next.
    const Bytes nextPacket = knownPacket(static_cast<int>(cue.packets.size()));
    std::string next(reinterpret_cast<const char *>(nextPacket.data()), nextPacket.size());
    std::size_t known = 0; // bytes of the timing record whose content the test cannot know
    if (cue.delays.size() + 1 == cue.packets.size()) {
        next = std::string("Art-Net\0\xFE\x00", 10) + std::string(8, '?') + next;
        known = 10;
    }
    const std::string rest(cue.rest.begin(), cue.rest.end());
    EXPECT_LT(rest.size(), next.size());
    for (std::size_t i = 0; i < rest.size() && i < next.size(); ++i) {
        if (known && i >= known && i < known + 8) continue;
        ASSERT_EQ(rest[i], next[i]) << "the bytes behind the last whole record are not the start of the next; byte " << i;
    }

    // The server goes on: its next recorder call reaches a new recorder
    // started by the bus.
    ASSERT_TRUE(waitFor([&] { return pidsOf("streamtap").empty(); }, 10s));
    // The bus learns of the death from the closed socket, a moment after the
    // process is gone; a call made before that goes to the old owner and fails.
    ASSERT_TRUE(waitFor([&] { return !sandbox_test::name_has_owner("com.vomiraserver.Streamtap"); }, 10s));
    r = c->Get("/vx/v1/grabber/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(waitFor([&] { return onlyPidOf("streamtap") > 0; }, 15s)) << "no new recorder";
    EXPECT_NE(onlyPidOf("streamtap"), recorder);
    r = c->Get("/vx/v1/playlists");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // The player plays what the file holds, through the new recorder.
    node.drain();
    r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto frames = node.receive(cue.packets.size(), 30s);
    ASSERT_EQ(frames.size(), cue.packets.size());
    for (std::size_t k = 0; k < frames.size(); ++k)
        ASSERT_EQ(playedIndex(frames[k].data), static_cast<int>(k)) << "frame " << k << ": " << hex(frames[k].data);
    EXPECT_TRUE(waitFor([&] { return showState(*c) == "idle"; }, 15s)) << showState(*c);
}

} // namespace
