// kill -9 of the player during playback: the next play request starts a new
// player through the bus and the cuelist plays again from its first frame to
// its natural end.

#include "faults.h"

#include <gtest/gtest.h>

using namespace vxtest;
using namespace std::chrono_literals;
using namespace faults;

namespace {

TEST(FramecastKill, NextPlayStartsANewPlayerAndTheCuelistPlays) {
    constexpr int kFrames = 60; // 30 ms apart: 1.8 s of show
    ::mkdir((kData + "/effects").c_str(), 0755);
    writeCue(kData + "/effects/show.cue", kFrames, 30'000'000);
    writeShowFiles("effects/show.cue");
    ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    Node node;

    auto r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto first = node.receive(10, 15s);
    ASSERT_EQ(first.size(), 10u) << "the first play sent nothing";
    const pid_t player = onlyPidOf("framecast");
    ASSERT_GT(player, 0) << "no single player runs";
    ASSERT_EQ(::kill(player, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return pidsOf("framecast").empty(); }, 10s));
    node.drain();

    r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const pid_t again = onlyPidOf("framecast");
    EXPECT_GT(again, 0);
    EXPECT_NE(again, player);
    const auto frames = node.receive(kFrames, 30s);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int k = 0; k < kFrames; ++k)
        ASSERT_EQ(playedIndex(frames[k].data), k) << "frame " << k << ": " << hex(frames[k].data);
    EXPECT_TRUE(waitFor([&] { return showState(*c) == "idle"; }, 15s)) << showState(*c);
}

} // namespace
