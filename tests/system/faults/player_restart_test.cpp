// kill -9 of the player. The next player gets the zone list, the unicast
// setting and the node list before anything plays on it: a zoned cuelist next
// to an unzoned one sends the same slots as before the kill, in broadcast and
// in unicast to a manual node, and the zone routes keep working. A cuelist
// that its schedule range played plays again on a new player while the range
// lasts, also after the front end has edited it during the range.

#include "restart_device.h"

#include <gtest/gtest.h>

using namespace restart;

namespace {

struct Output {
    const char *name;
    bool unicast; // to a manual node, else to the broadcast address
};

class PlayerRestart : public RestartDevice, public ::testing::WithParamInterface<Output> {
protected:
    void playBoth()
    {
        ASSERT_EQ(put("/player/pl/5/play"), 200);
        ASSERT_EQ(put("/player/pl/6/play"), 200);
    }
};

TEST_P(PlayerRestart, ZonedShowSendsTheSameSlotsOnTheNextPlayer)
{
    boot();
    recordShow({5, 6});
    // Slot 2 (the marker) is zone 1's; cuelist 5 plays universe 0 in it,
    // cuelist 6 beside it unzoned. Neither names a destination. Every frame
    // merged for the node holds the marker from the zone.
    ASSERT_EQ(post("/zones/add", R"({"id":1,"name":"marker","priority":10,"channels":[1]})"), 200)
        << vxtest::syslogText();
    ASSERT_EQ(setEffects(5, "[]", 1), 200);
    ASSERT_EQ(setEffects(6, "[]", -1), 200);
    if (GetParam().unicast) {
        ASSERT_EQ(put("/nodes/unicast-enabled/true"), 200);
        ASSERT_EQ(post("/nodes/manual/add",
                       R"({"id":1,"shortName":"node","longName":"peer node","universe":0,"ip":"10.66.0.2","port":6454})"),
                  200);
    }
    std::string why;
    ASSERT_NO_FATAL_FAILURE(playBoth());
    ASSERT_TRUE(markerInEveryFrame(40, 20s, &why)) << "before the kill: " << why;

    ASSERT_GT(kill9("framecast"), 0);
    EXPECT_TRUE(becomes(5, "idle", 30s)) << status(5);
    EXPECT_TRUE(becomes(6, "idle", 30s)) << status(6);
    ASSERT_NO_FATAL_FAILURE(playBoth());
    EXPECT_TRUE(markerInEveryFrame(40, 20s, &why)) << "on the next player: " << why << "\n" << vxtest::syslogText();

    // A zone change is the first call that a new player gets.
    ASSERT_EQ(put("/player/stop"), 200);
    ASSERT_TRUE(nodeFallsQuiet());
    ASSERT_GT(kill9("framecast"), 0);
    ASSERT_TRUE(vxtest::waitFor([] { return testsupport::pidsOf("framecast").empty(); }, 10s));
    EXPECT_EQ(post("/zones/update", R"({"id":1,"name":"marker","priority":20,"channels":[1]})"), 200);
    EXPECT_NE(get("/zones/list").find("\"priority\":20"), std::string::npos) << get("/zones/list");
    ASSERT_NO_FATAL_FAILURE(playBoth());
    EXPECT_TRUE(markerInEveryFrame(40, 20s, &why)) << "after the zone change: " << why;
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayerRestart,
                         ::testing::Values(Output{"broadcast", false}, Output{"unicast", true}),
                         [](const ::testing::TestParamInfo<Output> &i) { return std::string(i.param.name); });

// The front end's edit of the cuelist during its range, before the player dies.
struct Edit {
    const char *name;
    const char *path; // posted to, nullptr for no edit
    const char *body; // "" for the effects as they are
};

class RangeRestart : public RestartDevice, public ::testing::WithParamInterface<Edit> {
protected:
    static std::size_t count(const std::string &line)
    {
        const std::string t = vxtest::syslogText();
        std::size_t n = 0;
        for (auto i = t.find(line); i != std::string::npos; i = t.find(line, i + 1)) ++n;
        return n;
    }
};

TEST_P(RangeRestart, CuelistOfARunningRangePlaysAgainOnANewPlayer)
{
    boot();
    recordShow({5});
    const std::time_t now = deviceClock();
    ASSERT_GT(now, 0) << get("/system/datetime");
    // Inside the range from its first second on, and for long after the test.
    ASSERT_EQ(put("/player/schedule/5/" + routeTime(now - 60) + "/" + routeTime(now + 3600) + "/0"), 200);
    ASSERT_TRUE(becomes(5, "play", 30s)) << status(5);
    ASSERT_TRUE(nodeReceivesShow());

    const std::string played = "[Playlist::Schedule] Already played";
    if (GetParam().path) {
        const std::size_t seen = count(played);
        const std::string body = *GetParam().body ? std::string(GetParam().body) : get("/pl/5");
        ASSERT_EQ(post(GetParam().path, body), 200);
        // The edit's new job has looked at its range and found the cuelist playing.
        ASSERT_TRUE(vxtest::waitFor([&] { return count(played) > seen; }, 30s)) << vxtest::syslogText();
    }
    const std::size_t replays = count("[RangeReplay::replay] Cuelist 5 plays again");
    const pid_t old = kill9("framecast");
    ASSERT_GT(old, 0);
    // Nobody calls: the server plays it again on a new player.
    EXPECT_TRUE(runsAgain("framecast", old)) << vxtest::syslogText();
    EXPECT_TRUE(vxtest::waitFor([&] { return count("[RangeReplay::replay] Cuelist 5 plays again") > replays; }, 30s))
        << vxtest::syslogText();
    EXPECT_TRUE(becomes(5, "play")) << status(5);
    drainNode();
    EXPECT_TRUE(nodeReceivesShow()) << "no frame after the player came back";
}

INSTANTIATE_TEST_SUITE_P(
    Edits, RangeRestart,
    ::testing::Values(Edit{"none", nullptr, ""},
                      Edit{"renamed", "/playlists", R"([{"Id":5,"Name":"renamed","Loop":true,"Status":"play"}])"},
                      Edit{"effects", "/pl/5", ""}),
    [](const ::testing::TestParamInfo<Edit> &i) { return std::string(i.param.name); });

} // namespace
