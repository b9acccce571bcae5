#include "engine_fixture.h"

using namespace fctest;

namespace {

Zone zone(int id, int priority, std::initializer_list<int> channels)
{
    Zone z;
    z.id = id;
    z.priority = priority;
    z.channels = QList<int>(channels);
    return z;
}

using ControlTest = EngineTest;

TEST_F(ControlTest, PlayRefusalsLeaveNothingLoaded)
{
    records = {playlist_record(1), playlist_record(2), playlist_record(3), playlist_record(4)};
    cuelists(records);
    dir.write("effects/empty", Bytes{});
    dir.write("effects/nopackets", cat({timing_ms(3), art_header(0x2000), Bytes{0, 14, 0, 0}}));
    effects(1, {effect_record("effects/empty")});
    effects(2, {effect_record("effects/nopackets")});
    dir.write_text("playlists/3.json", "[{\"path\":\"x\"}]");
    effects(4, {});
    struct Case
    {
        const char* name;
        int id;
    };
    const Case cases[] = {{"not in the list", 9}, {"empty cue", 1}, {"cue without packets", 2},
                          {"malformed effects", 3}, {"no effects", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(rep->play_playlist(c.id));
        EXPECT_EQ(rep->find_playlist(c.id), nullptr);
    }
    // With nothing active the zone table may change again.
    EXPECT_TRUE(rep->init_zones({}));
}

TEST_F(ControlTest, BrightnessAndSpeedAreClamped)
{
    cuelist(5, three_packets(), true);
    ASSERT_TRUE(play(5));
    struct Case
    {
        int value;
        int stored;
    };
    const Case cases[] = {{150, 100}, {-20, 0}, {42, 42}, {100, 100}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        rep->set_brightness(5, c.value);
        rep->set_speed_boost(5, c.value);
        EXPECT_EQ(rep->find_playlist(5)->playlist.get_brightness(), c.stored);
        EXPECT_EQ(rep->find_playlist(5)->playlist.get_speed_boost(), c.stored);
    }
    // Unknown ids change nothing.
    rep->set_brightness(6, 10);
    rep->set_speed_boost(6, 10);
    EXPECT_EQ(rep->find_playlist(5)->playlist.get_brightness(), 0);
}

// A sequence of control calls with the answer each must give.
TEST_F(ControlTest, StateTable)
{
    cuelist(5, three_packets(), true);
    cuelist(6, three_packets(2), false);
    enum Op { Play, Pause, StopOne, StopAll, Init, Add, Update, Remove, RemoveAll };
    struct Step
    {
        const char* what;
        Op op;
        int arg;
        bool expect;
    };
    const Step steps[] = {
        {"pause with nothing active", Pause, 5, false},
        {"zones while idle", Init, 0, true},
        {"add zone", Add, 1, true},
        {"add same zone", Add, 1, false},
        {"add negative id", Add, -1, false},
        {"update zone", Update, 1, true},
        {"update missing", Update, 7, false},
        {"update negative", Update, -1, false},
        {"remove missing", Remove, 7, false},
        {"play", Play, 5, true},
        {"pause other", Pause, 9, false},
        {"zones refused while active", Init, 0, false},
        {"add refused while active", Add, 2, false},
        {"update refused while active", Update, 1, false},
        {"remove refused while active", Remove, 1, false},
        {"remove all refused while active", RemoveAll, 0, false},
        {"pause", Pause, 5, true},
        {"zones refused while paused", Init, 0, false},
        {"play again", Play, 5, true},
        {"play while playing", Play, 5, true},
        {"stop unknown changes nothing", StopOne, 9, true},
        {"zones still refused", RemoveAll, 0, false},
        {"stop", StopOne, 5, true},
        {"remove zone", Remove, 1, true},
        {"remove all", RemoveAll, 0, true},
        {"play two", Play, 5, true},
        {"play three", Play, 6, true},
        {"stop all", StopAll, 0, true},
        {"zones again", Init, 0, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        bool got = true;
        switch (s.op) {
        case Play: got = play(s.arg); break;
        case Pause: got = rep->pause_playlist(s.arg); break;
        case StopOne: rep->stop_playlist(s.arg); break;
        case StopAll: rep->stop(); break;
        case Init: got = rep->init_zones({}); break;
        case Add: got = rep->add_zone(zone(s.arg, 1, {1})); break;
        case Update: got = rep->update_zone(zone(s.arg, 9, {2, 3})); break;
        case Remove: got = rep->remove_zone(s.arg); break;
        case RemoveAll: got = rep->remove_all_zones(); break;
        }
        EXPECT_EQ(got, s.expect);
        turns(2);
    }
    EXPECT_EQ(rep->find_playlist(5), nullptr);
    EXPECT_EQ(rep->find_playlist(6), nullptr);
}

TEST_F(ControlTest, InitZonesRefusesNegativeIdsAndLaterDuplicatesWin)
{
    EXPECT_FALSE(rep->init_zones({zone(1, 1, {}), zone(-1, 1, {})}));
    EXPECT_FALSE(rep->remove_zone(1));
    EXPECT_TRUE(rep->init_zones({zone(1, 1, {}), zone(1, 7, {600})}));
    EXPECT_TRUE(rep->add_zone(zone(2, 1, {})));
    EXPECT_FALSE(rep->add_zone(zone(1, 1, {})));
    EXPECT_TRUE(rep->init_zones({}));
    EXPECT_TRUE(rep->add_zone(zone(1, 1, {})));
}

TEST_F(ControlTest, StopPlaylistReturnsAfterItsLoaderEnded)
{
    Bytes big;
    for (int i = 0; i < 50000; ++i) {
        Bytes p = cat({dmx(1, Bytes(32, 1)), timing_ns(2 * ms)});
        big.insert(big.end(), p.begin(), p.end());
    }
    cuelist(7, big, true);
    ASSERT_TRUE(rep->play_playlist(7));
    PlaylistDesc* d = rep->find_playlist(7);
    ASSERT_NE(d, nullptr);
    turns(3);
    rep->stop_playlist(7);
    EXPECT_EQ(rep->find_playlist(7), nullptr);
}

} // namespace
