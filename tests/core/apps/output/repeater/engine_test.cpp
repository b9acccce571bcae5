#include "engine_fixture.h"

#include <corvid/device_info.h>

#include <future>

using namespace fctest;

namespace {

std::vector<std::int64_t> offsets(const std::vector<SentFrame>& frames, std::int64_t t0)
{
    std::vector<std::int64_t> out;
    for (const SentFrame& f : frames)
        out.push_back((f.time - t0) / ms);
    return out;
}

std::vector<int> first_slots(const std::vector<SentFrame>& frames)
{
    std::vector<int> out;
    for (const SentFrame& f : frames)
        out.push_back(f.slot(0));
    return out;
}

TEST_F(EngineTest, NonLoopingCuelistFollowsItsRecordingAndEndsOnce)
{
    cuelist(5, three_packets());
    ASSERT_TRUE(play(5));
    const std::int64_t t0 = clock->now();
    run_until(t0 + 1000 * ms);
    const auto frames = log->take();
    EXPECT_EQ(offsets(frames, t0), (std::vector<std::int64_t>{0, 40, 80}));
    EXPECT_EQ(first_slots(frames), (std::vector<int>{10, 11, 12}));
    // Raised right after the last burst, not after the last packet's delay.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, 5);
    EXPECT_EQ(ended[0].time - t0, 80 * ms);
    // It stays loaded and silent; a play does not restart it.
    EXPECT_NE(rep->find_playlist(5), nullptr);
    EXPECT_TRUE(rep->play_playlist(5));
    run_until(clock->now() + 500 * ms);
    EXPECT_EQ(log->size(), 0u);
    // After a stop the next play loads it afresh.
    rep->stop_playlist(5);
    EXPECT_EQ(rep->find_playlist(5), nullptr);
    ASSERT_TRUE(play(5));
    run_until(clock->now() + 500 * ms);
    EXPECT_EQ(log->size(), 3u);
}

// Timing records near the end of the range: the due time stops at the largest time
// instead of wrapping round to the past, where the rest of the cue would leave at once.
TEST_F(EngineTest, HugeDelaysWaitInsteadOfWrapping)
{
    constexpr std::int64_t top = INT64_MAX;
    constexpr std::uint64_t max_record = 0x7fffffffffffffffull;
    constexpr std::uint64_t quarter = 1ull << 62;
    struct Case
    {
        const char* name;
        std::uint64_t first, second;   // the two timing records of a looping cue of three
        std::vector<std::int64_t> at;  // send times after t0 = 1 s; top: the largest time
    };
    const std::int64_t t0 = 1000 * ms;
    const Case cases[] = {
        {"largest record", max_record, max_record, {t0, top, top, top, top}},
        {"two quarters, then the end", quarter, quarter, {t0, t0 + static_cast<std::int64_t>(quarter), top, top, top}},
        {"ordinary records unchanged", 40 * ms, 20 * ms, {t0, t0 + 40 * ms, t0 + 60 * ms, t0 + 90 * ms, t0 + 130 * ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->t = t0;
        records.clear();
        cuelist(7, cat({dmx(1, {1}), timing_ns(c.first), dmx(1, {2}), timing_ns(c.second), dmx(1, {3})}), true);
        ASSERT_TRUE(play(7));
        turns(5);
        std::vector<std::int64_t> at;
        for (const SentFrame& f : log->take())
            at.push_back(f.time);
        EXPECT_EQ(at, c.at);
        rep->stop_playlist(7);
    }
    // Played on for 70 virtual seconds, the largest record sends one frame, not thousands.
    clock->t = t0;
    records.clear();
    cuelist(8, cat({dmx(1, {1}), timing_ns(max_record), dmx(1, {2})}), true);
    ASSERT_TRUE(play(8));
    run_until(t0 + 70000 * ms);
    EXPECT_EQ(log->take().size(), 2u);
}

TEST_F(EngineTest, FramesCarryTheProxyHeader)
{
    cuelist(1, dmx(3, {1, 2, 3}), false, "[\"3:10.0.0.7:6454\"]");
    ASSERT_TRUE(play(1));
    turns(3);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 1u);
    const SentFrame& f = frames[0];
    EXPECT_EQ(f.host, "127.0.0.1");
    EXPECT_EQ(f.port, 6454);
    EXPECT_EQ(f.dest_ip, "10.0.0.7");
    EXPECT_EQ(f.dest_port, 6454);
    EXPECT_EQ(f.manufacturer, corvid::device::manufacturer_id());
    ASSERT_EQ(f.payload.size(), 530u);
    const Bytes head = dmx(3, {1, 2, 3});
    EXPECT_TRUE(std::equal(head.begin(), head.end(), f.payload.begin()));
    for (std::size_t i = head.size(); i < 530; ++i)
        ASSERT_EQ(f.payload[i], 0) << i;
}

TEST_F(EngineTest, LoopingCuelistWrapsAfterTheLastDelay)
{
    cuelist(2, three_packets(), true);
    ASSERT_TRUE(play(2));
    const std::int64_t t0 = clock->now();
    run_until(t0 + 219 * ms);
    const auto frames = log->take();
    EXPECT_EQ(offsets(frames, t0), (std::vector<std::int64_t>{0, 40, 80, 110, 150, 190, 220}));
    EXPECT_EQ(first_slots(frames), (std::vector<int>{10, 11, 12, 10, 11, 12, 10}));
    EXPECT_TRUE(ended.empty());
}

TEST_F(EngineTest, SpeedBoostScalesTheSpacing)
{
    struct Case
    {
        int boost;
        std::vector<std::int64_t> at;
    };
    const Case cases[] = {{0, {0, 40, 80}}, {100, {0, 20, 40}}, {50, {0, 30, 60}}, {250, {0, 20, 40}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boost);
        records.clear();
        cuelist(3, three_packets());
        ASSERT_TRUE(play(3));
        rep->set_speed_boost(3, c.boost);
        const std::int64_t t0 = clock->now();
        run_until(t0 + 300 * ms);
        EXPECT_EQ(offsets(log->take(), t0), c.at);
        rep->stop_playlist(3);
    }
}

TEST_F(EngineTest, EqualDueTimesFavourTheFirstLoaded)
{
    records = {playlist_record(1), playlist_record(2)};
    cuelists(records);
    dir.write("effects/a", three_packets(1, 10));
    dir.write("effects/b", three_packets(2, 50));
    effects(1, {effect_record("effects/a", -1, "[\"*:10.0.0.5:6454\"]")});
    effects(2, {effect_record("effects/b", -1, "[\"*:10.0.0.5:6454\"]")});
    ASSERT_TRUE(play(1));
    ASSERT_TRUE(play(2));
    const std::int64_t t0 = clock->now();
    run_until(t0 + 200 * ms);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(first_slots(frames), (std::vector<int>{10, 50, 11, 51, 12, 52}));
    EXPECT_EQ(offsets(frames, t0), (std::vector<std::int64_t>{0, 0, 40, 40, 80, 80}));
}

TEST_F(EngineTest, FramesOfOneRecordedFrameLeaveInOneBurst)
{
    cuelist(4, cat({dmx(0, {1}), dmx(1, {2}), dmx(0, {3}), dmx(1, {4})}), false, "[\"*:10.0.0.5:6454\"]", "[]", 100, 25);
    ASSERT_TRUE(play(4));
    const std::int64_t t0 = clock->now();
    run_until(t0 + 200 * ms);
    EXPECT_EQ(offsets(log->take(), t0), (std::vector<std::int64_t>{0, 0, 40, 40}));
}

TEST_F(EngineTest, PauseAndResumeContinueAtTheNextPacketWithoutMakingUp)
{
    cuelist(6, three_packets());
    ASSERT_TRUE(play(6));
    const std::int64_t t0 = clock->now();
    turns(1);
    EXPECT_TRUE(rep->pause_playlist(6));
    EXPECT_TRUE(rep->pause_playlist(6));
    run_until(t0 + 1000 * ms);
    EXPECT_EQ(log->size(), 1u);
    ASSERT_TRUE(rep->play_playlist(6));
    const std::int64_t t1 = clock->now();
    run_until(t1 + 200 * ms);
    auto frames = log->take();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].slot(0), 11);
    EXPECT_EQ(frames[1].time, t1);
    EXPECT_EQ(frames[2].time, t1 + 40 * ms);
}

TEST_F(EngineTest, NoCuelistMeansTenMillisecondSleeps)
{
    const std::int64_t t0 = clock->now();
    turns(5);
    EXPECT_EQ(clock->now() - t0, 50 * ms);
    EXPECT_EQ(log->size(), 0u);
}

// A control call that arrives while the engine waits through a long recorded gap
// ends the wait at once; the packet after the gap still leaves exactly on time.
TEST_F(EngineTest, ControlCallDuringAGapKeepsTheSchedule)
{
    const std::int64_t gap = 3600ll * 1000 * ms;
    cuelist(1, cat({dmx(1, {200}), timing_ns(static_cast<std::uint64_t>(gap)), dmx(1, {200})}));
    ASSERT_TRUE(play(1));
    const std::int64_t t0 = clock->now();
    turns(1);
    ASSERT_EQ(log->size(), 1u);

    std::atomic<bool> armed{true};
    bool gave_way = false;
    std::future<void> call;
    clock->on_wait = [&](const std::function<bool()>& abort) {
        if (!armed.exchange(false))
            return;
        call = std::async(std::launch::async, [&] { rep->set_brightness(1, 50); });
        gave_way = wait_for([&] { return abort(); });
    };
    turns(1);
    EXPECT_TRUE(gave_way);
    ASSERT_TRUE(call.valid());
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(clock->now(), t0);

    run_until(t0 + gap + 100 * ms);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].time - t0, gap);
    EXPECT_EQ(frames[1].slot(0), 100);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].time - t0, gap);
}

// The main thread's control calls get in while the render thread waits through a
// long recorded gap, and the schedule is not disturbed by them.
TEST(EngineThreaded, ControlCallsDoNotWaitBehindALongGap)
{
    quiet_logger();
    DataDir dir;
    auto log = std::make_shared<SinkLog>();
    Repeater::Options o;
    o.sink_factory = [log] { return std::unique_ptr<FrameSink>(new RecordingSink(log)); };
    auto rep = std::make_unique<Repeater>(o);
    rep->set_root_dir(dir.path());
    rep->set_playlist_desc_path("playlists/playlists.json");
    dir.write_text("playlists/playlists.json", "[" + playlist_record(1) + "," + playlist_record(2) + "]");
    dir.write("effects/gap", cat({dmx(1, {1}), timing_ns(3600ull * 1000 * ms), dmx(1, {2})}));
    dir.write("effects/short", cat({dmx(2, {7}), timing_ns(1 * ms), dmx(2, {8})}));
    dir.write_text("playlists/1.json", "[" + effect_record("effects/gap", -1, "[\"*:10.0.0.5:6454\"]") + "]");
    dir.write_text("playlists/2.json", "[" + effect_record("effects/short", -1, "[\"*:10.0.0.6:6454\"]") + "]");

    ASSERT_TRUE(rep->play_playlist(1));
    ASSERT_TRUE(wait_for([&] { return log->size() == 1; }));
    auto call = std::async(std::launch::async, [&] {
        rep->set_brightness(1, 50);
        const bool played = rep->play_playlist(2);
        const bool paused = rep->pause_playlist(1);
        return played && paused;
    });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(call.get());
    // The other cuelist plays while the first one waits.
    ASSERT_TRUE(wait_for([&] { return log->size() == 3; }));
    auto f = std::async(std::launch::async, [&] { rep->stop(); rep.reset(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The real clock with idle sleeps an hour long: only a wake ends them.
class HourLongIdleClock : public SteadyRenderClock
{
public:
    void sleep_for(std::int64_t ns) override { SteadyRenderClock::sleep_for(ns * 360000); }
};

// A start request ends the render thread's idle sleep, for a first play and for
// a resume, and so does the engine's end.
TEST(EngineThreaded, AStartEndsTheIdleSleep)
{
    quiet_logger();
    DataDir dir;
    auto log = std::make_shared<SinkLog>();
    Repeater::Options o;
    o.clock = std::make_shared<HourLongIdleClock>();
    o.sink_factory = [log] { return std::unique_ptr<FrameSink>(new RecordingSink(log)); };
    auto rep = std::make_unique<Repeater>(o);
    rep->set_root_dir(dir.path());
    rep->set_playlist_desc_path("playlists/playlists.json");
    dir.write_text("playlists/playlists.json", "[" + playlist_record(1) + "]");
    const std::uint64_t hour = 3600ull * 1000 * ms;
    dir.write("effects/slow", cat({dmx(1, {1}), timing_ns(hour), dmx(1, {2}), timing_ns(hour), dmx(1, {3})}));
    dir.write_text("playlists/1.json", "[" + effect_record("effects/slow", -1, "[\"*:10.0.0.5:6454\"]") + "]");

    ASSERT_TRUE(rep->play_playlist(1));
    ASSERT_TRUE(wait_for([&] { return log->size() == 1; }));
    // Paused, the cuelist is no candidate: the thread goes back to its idle sleep.
    ASSERT_TRUE(rep->pause_playlist(1));
    ASSERT_TRUE(rep->play_playlist(1));
    ASSERT_TRUE(wait_for([&] { return log->size() == 2; }));
    EXPECT_EQ(log->take()[1].slot(0), 2);
    auto f = std::async(std::launch::async, [&] { rep->stop(); rep.reset(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
