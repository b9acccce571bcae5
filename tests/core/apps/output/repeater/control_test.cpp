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

// Parks the render thread in its wait for the next due packet until a writer comes,
// and notes for each writer whether the watched cuelist was already marked stopped
// and whether its loader had ended by then. Time does not pass.
class WatchClock : public VirtualClock
{
public:
    struct Seen
    {
        bool stopped;
        bool loader_done;
    };
    std::atomic<PlaylistDesc*> watched{nullptr};
    std::mutex m;
    std::vector<Seen> seen;

    bool wait_until(std::int64_t due, const std::function<bool()>& abort) override
    {
        while (!abort()) {
            if (due <= t.load())
                return true;
            std::this_thread::yield();
        }
        if (PlaylistDesc* d = watched.load()) {
            std::lock_guard<std::mutex> g(m);
            seen.push_back({d->stopped != 0, d->loader.done()});
        }
        return false;
    }
};

// stop_playlist removes the slot only once its loader has ended: when the writer
// that removes the slot knocks, the render thread (which holds the engine lock as a
// reader) still sees the slot, marked stopped, with its loader done. The slot's
// destructor would join the loader anyway, so only this moment tells the two apart.
TEST(ControlThreaded, StopPlaylistRemovesTheSlotAfterItsLoaderEnded)
{
    quiet_logger();
    DataDir dir;
    Bytes big;
    for (int i = 0; i < 50000; ++i) {
        Bytes p = cat({dmx(1, Bytes(32, 1)), timing_ns(2 * ms)});
        big.insert(big.end(), p.begin(), p.end());
    }
    dir.write("effects/big", big);
    dir.write("effects/gap", cat({dmx(2, {1}), timing_ns(3600ull * 1000 * ms), dmx(2, {2})}));
    dir.write_text("playlists/playlists.json", "[" + playlist_record(7, true) + "," + playlist_record(8) + "]");
    dir.write_text("playlists/7.json", "[" + effect_record("effects/big", -1, "[\"*:10.0.0.5:6454\"]") + "]");
    dir.write_text("playlists/8.json", "[" + effect_record("effects/gap", -1, "[\"*:10.0.0.6:6454\"]") + "]");

    auto clock = std::make_shared<WatchClock>();
    auto log = std::make_shared<SinkLog>();
    Repeater::Options o;
    o.clock = clock;
    o.sink_factory = [log] { return std::unique_ptr<FrameSink>(new RecordingSink(log)); };
    Repeater rep(o);
    rep.set_root_dir(dir.path());
    rep.set_playlist_desc_path("playlists/playlists.json");
    // The cuelist with the long gap keeps the render thread in its wait throughout.
    ASSERT_TRUE(rep.play_playlist(8));

    // The render thread normally sees the removing writer knock; should it slip in at
    // the top of a turn instead, the round is repeated.
    std::vector<WatchClock::Seen> after_mark;
    bool loader_was_running = false;
    for (int round = 0; round < 20 && after_mark.empty(); ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rep.play_playlist(7));
        PlaylistDesc* d = rep.find_playlist(7);
        ASSERT_NE(d, nullptr);
        loader_was_running = loader_was_running || !d->loader.done();
        {
            std::lock_guard<std::mutex> g(clock->m);
            clock->seen.clear();
        }
        clock->watched = d;
        rep.stop_playlist(7);
        clock->watched = nullptr;
        EXPECT_EQ(rep.find_playlist(7), nullptr);
        std::lock_guard<std::mutex> g(clock->m);
        for (const WatchClock::Seen& s : clock->seen)
            if (s.stopped)
                after_mark.push_back(s);
    }
    EXPECT_TRUE(loader_was_running) << "the cue loaded too fast to show anything";
    ASSERT_FALSE(after_mark.empty()) << "the writer that removes the slot was never seen knocking";
    for (const WatchClock::Seen& s : after_mark)
        EXPECT_TRUE(s.loader_done);
    rep.stop();
}

} // namespace
