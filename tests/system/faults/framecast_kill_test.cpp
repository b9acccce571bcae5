// kill -9 of the player during playback: the cuelist it played is idle at
// once, as at its end; the next play request starts a new player through the
// bus and the cuelist plays again from its first frame to its natural end,
// however late the server hears that the old player is gone.

#include "faults.h"

#include <gtest/gtest.h>

using namespace vxtest;
using namespace std::chrono_literals;
using namespace faults;

namespace {

constexpr int kFrames = 60; // 30 ms apart: 1.8 s of show

class FramecastKill : public ::testing::Test {
protected:
    // Cuelist 5 of the show cue (once, or looping) plays until its first
    // frames reached the node; then its player is killed.
    void playAndKill(bool loop) {
        ::mkdir((kData + "/effects").c_str(), 0755);
        writeCue(kData + "/effects/show.cue", kFrames, 30'000'000);
        writeShowFiles("effects/show.cue", loop);
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
        c = server.client();
        auto r = c->Put("/vx/v1/player/pl/5/play");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        ASSERT_EQ(node.receive(10, 15s).size(), 10u) << "the first play sent nothing\n" << syslogText();
        ASSERT_EQ(showState(*c), "play");
        player = onlyPidOf("framecast");
        ASSERT_GT(player, 0) << "no single player runs";
        ASSERT_EQ(::kill(player, SIGKILL), 0);
    }
    ServerProcess server;
    std::unique_ptr<httplib::Client> c;
    Node node;
    pid_t player = -1;
};

TEST_F(FramecastKill, NextPlayStartsANewPlayerAndTheCuelistPlays) {
    ASSERT_NO_FATAL_FAILURE(playAndKill(false));
    ASSERT_TRUE(waitFor([&] { return pidsOf("framecast").empty(); }, 10s));
    node.drain();

    auto r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const pid_t again = onlyPidOf("framecast");
    EXPECT_GT(again, 0);
    EXPECT_NE(again, player);
    // Frames the killed player sent and the recorder had not yet forwarded may
    // still come first: each of them lies past the ten the node saw before the
    // kill. The new play's frames follow them, from its first.
    std::vector<Node::Frame> frames;
    for (int stale = 0; frames.empty(); ++stale) {
        auto one = node.receive(1, 30s);
        ASSERT_EQ(one.size(), 1u) << "the new player sent nothing after " << stale << " old frames";
        const int index = playedIndex(one[0].data);
        if (index == 0)
            frames.push_back(std::move(one[0]));
        else
            ASSERT_TRUE(index >= 10 && stale < kFrames) << "frame " << stale << " before the first: " << hex(one[0].data);
    }
    for (auto &f : node.receive(kFrames - 1, 30s)) frames.push_back(std::move(f));
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k)
        ASSERT_EQ(playedIndex(frames[k].data), k) << "frame " << k << ": " << hex(frames[k].data);
    EXPECT_TRUE(waitFor([&] { return showState(*c) == "idle"; }, 15s)) << showState(*c);
}

TEST_F(FramecastKill, CuelistOfAKilledPlayerBecomesIdle) {
    ASSERT_NO_FATAL_FAILURE(playAndKill(true)); // looping: it never ends by itself
    EXPECT_TRUE(waitFor([&] { return showState(*c) == "idle"; }, 30s)) << showState(*c);
    auto r = c->Get("/vx/v1/player/status");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"state\":\"stop\""), std::string::npos) << r->body;
    EXPECT_TRUE(syslogHas("[Renders::rendererLost] Renderer left the bus, its cuelists are idle (name:framecast, "
                          "service:com.vomiraserver.Framecast, cuelists:[5])"))
        << syslogText();
    // Nothing started a new player to stop what the old one played.
    EXPECT_TRUE(pidsOf("framecast").empty());
}

TEST_F(FramecastKill, PlayRightAfterTheKillKeepsPlayingOnTheNewPlayer) {
    // The log holds the earlier cases' lines too.
    const std::string lost = "[Renders::rendererLost] Renderer left the bus";
    auto losses = [&] {
        const std::string t = syslogText();
        std::size_t n = 0;
        for (auto i = t.find(lost); i != std::string::npos; i = t.find(lost, i + 1)) ++n;
        return n;
    };
    const std::size_t before = losses();
    ASSERT_NO_FATAL_FAILURE(playAndKill(true));
    // At once: the server may still take the old player for alive, and hear of
    // its loss only after the new player took the play.
    auto r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(waitFor([&] { return losses() > before; }, 30s)) << syslogText();
    node.drain();
    EXPECT_EQ(node.receive(10, 15s).size(), 10u) << "the new player sent nothing";
    // The loop never ends by itself: whatever the loss ended, this play goes on.
    EXPECT_EQ(showState(*c), "play") << syslogText();
    r = c->Put("/vx/v1/player/pl/5/stop");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
}

} // namespace
