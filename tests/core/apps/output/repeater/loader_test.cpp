/*
 * Runs PlaylistLoader on real files in a temporary data directory and checks the packets it
 * queues. Most tests go through load(), which writes the cues and a cuelist naming them, parses it
 * into pl, starts the loader and waits for its end; the queue is then read back through
 * universes() and delays(). Tests about readiness, exceptions and stopping start the loader
 * themselves, after placing a hook that runs on the loader thread before each cue. The hook has to
 * be set before start().
 */
#include "PlaylistLoader.h"
#include "PlaylistParser.h"
#include "test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <new>

using namespace fctest;

namespace {

// The loader with its per-cue seam open to the test.
class HookedLoader : public PlaylistLoader
{
public:
    // The loader thread calls before_effect and on_effect of this class, so it has to be joined
    // before they are destroyed; a join in the base destructor would come too late.
    ~HookedLoader() override { join(); }
    std::function<void(int effect_index)> on_effect;

protected:
    void before_effect(int effect_index) override
    {
        if (on_effect)
            on_effect(effect_index);
    }
};

// One cue file and its cuelist entry. An fps of -1 or 0 leaves the pacing to the timing records,
// and a ppf of -1 lets it be derived at a fixed rate.
struct Cue
{
    std::string name;
    Bytes content;
    int fps;
    int ppf;
};

class LoaderTest : public ::testing::Test
{
protected:
    void SetUp() override { quiet_logger(); }

    // Writes the cues, parses a cuelist of them and loads it to the end.
    void load(const std::vector<Cue>& cues)
    {
        std::string effects = "[";
        for (std::size_t i = 0; i < cues.size(); ++i) {
            // Empty content means that the file is not written, so a test can name files it made
            // itself or a path that doesn't exist. Only the name effects/empty really produces a
            // file of no bytes.
            if (!cues[i].content.empty() || cues[i].name == "effects/empty")
                dir.write(QString::fromStdString(cues[i].name), cues[i].content);
            effects += (i ? "," : "") + effect_record(cues[i].name, cues[i].fps, "[]", "[]", cues[i].ppf);
        }
        effects += "]";
        dir.write_text("playlists/playlists.json", "[{\"Id\":1}]");
        dir.write_text("playlists/1.json", effects);
        pl.set_root_dir(dir.path());
        parser.parse_desc(1, "playlists/playlists.json", pl);
        parser.parse_effects(pl);
        loader.start(pl);
        // The wait matters beyond the results: callers destroy and rebuild pl between loads, which
        // needs a loader that has finished with it.
        ASSERT_TRUE(wait_for([&] { return loader.done(); }));
    }

    std::vector<std::int64_t> delays()
    {
        // Reads by index until packet() reports that there is no such packet, so the result covers
        // the whole queue of a finished load.
        std::vector<std::int64_t> out;
        Playlist::Packet p;
        for (int i = 0; pl.packet(i, p); ++i)
            out.push_back(p.delay);
        return out;
    }
    std::vector<int> universes()
    {
        std::vector<int> out;
        Playlist::Packet p;
        for (int i = 0; pl.packet(i, p); ++i)
            out.push_back(p.universe);
        return out;
    }

    DataDir dir;
    Playlist pl;
    PlaylistParser parser;
    HookedLoader loader;
};

struct DelayCase
{
    const char* name;
    std::vector<Cue> cues;
    std::vector<int> universes;
    std::vector<std::int64_t> delays;
};

TEST_F(LoaderTest, DelaysPerEffectKind)
{
    const Bytes s = {1, 2, 3};
    // A timing record sets the delay of the packet before it, and the last packet of a cue gets 30
    // ms instead. At a fixed rate the records are ignored and the last packet of each frame
    // carries the frame time, 1000 / 25 = 40 ms, with 0 for the others. A derived ppf comes from
    // the first repeated universe: 0, 1, 2, 0 gives three packets per frame.
    const std::vector<DelayCase> cases = {
        {"timing records, last gets 30 ms",
         {{"effects/a", cat({dmx(0, s), timing_ns(40 * ms), dmx(0, s), timing_ns(40 * ms), dmx(0, s)}), -1, -1}},
         {0, 0, 0},
         {40 * ms, 40 * ms, 30 * ms}},
        {"record before first packet ignored, after last replaced",
         {{"effects/a", cat({timing_ns(5 * ms), dmx(1, s), dmx(2, s), timing_ms(7), timing_ns(9 * ms)}), -1, -1}},
         {1, 2},
         {0, 30 * ms}},
        {"millisecond records, later record replaces earlier",
         {{"effects/a", cat({dmx(0, s), timing_ms(12), dmx(0, s), timing_ms(3), timing_ms(4), dmx(0, s)}), -1, -1}},
         {0, 0, 0},
         {12 * ms, 4 * ms, 30 * ms}},
        {"fps 25 ppf 2, timing records make no difference",
         {{"effects/a", cat({dmx(0, s), timing_ms(99), dmx(1, s), dmx(0, s), timing_ms(99), dmx(1, s)}), 25, 2}},
         {0, 1, 0, 1},
         {0, 40 * ms, 0, 40 * ms}},
        {"fps 25 derived ppf 3",
         {{"effects/a", cat({dmx(0, s), dmx(1, s), dmx(2, s), dmx(0, s), dmx(1, s), dmx(2, s)}), 25, -1}},
         {0, 1, 2, 0, 1, 2},
         {0, 0, 40 * ms, 0, 0, 40 * ms}},
        {"fps 25 derived, no repeat",
         {{"effects/a", cat({dmx(0, s), dmx(1, s), dmx(2, s)}), 25, -1}},
         {0, 1, 2},
         {0, 0, 40 * ms}},
        {"fps 25 ppf 0 ends only at the last packet",
         {{"effects/a", cat({dmx(0, s), dmx(1, s), dmx(2, s)}), 25, 0}},
         {0, 1, 2},
         {0, 0, 40 * ms}},
        {"fps 0 is paced like -1",
         {{"effects/a", cat({dmx(0, s), timing_ns(5 * ms), dmx(0, s)}), 0, -1}},
         {0, 0},
         {5 * ms, 30 * ms}},
        {"unknown opcodes and cues without packets are passed over",
         {{"effects/a", cat({art_header(0x2000), Bytes{0, 14, 0, 0}, timing_ms(4)}), -1, -1},
          {"effects/b", cat({dmx(7, s), art_header(0x9999), dmx(8, s)}), -1, -1}},
         {7, 8},
         {0, 30 * ms}},
        {"an empty cue ends the loading, later cues are not read",
         {{"effects/a", cat({dmx(0, s)}), -1, -1},
          {"effects/empty", Bytes{}, -1, -1},
          {"effects/c", cat({dmx(2, s)}), -1, -1}},
         {0},
         {30 * ms}},
        {"delays at the ends of the range are kept as read",
         {{"effects/a", cat({dmx(0, s), timing_ns(0x7fffffffffffffffull), dmx(0, s), timing_ns(0x7fffffffffffffffull),
                             dmx(0, s), timing_ns(0x8000000000000000ull), dmx(0, s), timing_ns(0x8000000000000000ull),
                             dmx(0, s)}), -1, -1}},
         {0, 0, 0, 0, 0},
         {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, 30 * ms}},
        {"a cue cut short keeps its packets before the cut",
         {{"effects/a", [&] {
               Bytes b = cat({dmx(0, s), timing_ms(2), dmx(1, s), timing_ms(2), dmx(2, s)});
               // Two bytes less leave the third packet incomplete. Only the first packet is
               // expected in the queue, with its 2 ms, and the cue after the damaged one adds
               // nothing.
               b.resize(b.size() - 2);
               return b;
           }(), -1, -1},
          {"effects/c", cat({dmx(5, s)}), -1, -1}},
         {0},
         {2 * ms}},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with its own cue files only, so a file left by an earlier case can't
        // stand in for one that is missing.
        QDir(dir.path() + "/effects").removeRecursively();
        // Rebuilt in place to drop the effects and packets of the previous case. The object keeps
        // its address, and the fixture still destroys it exactly once.
        pl.~Playlist();
        new (&pl) Playlist();
        load(c.cues);
        EXPECT_EQ(universes(), c.universes);
        EXPECT_EQ(delays(), c.delays);
        EXPECT_EQ(pl.packets_loaded(), static_cast<int>(c.universes.size()));
    }
}

TEST_F(LoaderTest, PacketsKeepTheirWireForm)
{
    const Bytes values = {9, 8, 7, 6, 5};
    // The two bytes of the universe differ, so reading them in the wrong order would give 0x2301
    // and fail.
    const Bytes packet = dmx(0x0123, values, 42);
    load({{"effects/a", packet, -1, -1}});
    Playlist::Packet p;
    ASSERT_TRUE(pl.packet(0, p));
    EXPECT_EQ(p.universe, 0x0123);
    EXPECT_EQ(p.data, packet);
}

TEST_F(LoaderTest, UniverseIsTheFifteenBitPortAddress)
{
    // SubUni and Net as a sender put them on the wire; bit 7 of Net is no
    // part of the universe. The packet itself is kept as it was recorded.
    struct Case
    {
        std::uint8_t sub_uni, net;
        int universe;
    };
    const Case cases[] = {
        {0x00, 0x00, 0},     {0x34, 0x12, 0x1234}, {0xFF, 0x7F, 32767},
        {0x00, 0x80, 0},     {0x05, 0x81, 0x0105}, {0xFF, 0xFF, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sub_uni) + "/" + std::to_string(c.net));
        Bytes packet = dmx(0, {1, 2, 3}, 7);
        // Byte 14 is the low half of the universe and byte 15 the high half without its top bit:
        // 0x34 and 0x12 give 0x1234, while 0x05 and 0x81 give 0x0105.
        packet[14] = c.sub_uni;
        packet[15] = c.net;
        pl.~Playlist();
        new (&pl) Playlist();
        load({{"effects/a", packet, -1, -1}});
        Playlist::Packet p;
        ASSERT_TRUE(pl.packet(0, p));
        EXPECT_EQ(p.universe, c.universe);
        EXPECT_EQ(p.data, packet);
    }
    // Frames are found by that universe too: with and without bit 7 it is
    // one universe, so at 25 fps each packet is a frame of its own.
    Bytes marked = dmx(0, {4, 5, 6});
    marked[15] = 0x80;
    pl.~Playlist();
    new (&pl) Playlist();
    load({{"effects/a", cat({dmx(0, {1, 2, 3}), marked}), 25, -1}});
    // The second packet repeats universe 0 once bit 7 is left out, so the derived ppf is 1 and
    // both packets carry the full 40 ms. Taken as two universes, they would form one frame with
    // delays 0 and 40 ms.
    EXPECT_EQ(universes(), (std::vector<int>{0, 0}));
    EXPECT_EQ(delays(), (std::vector<std::int64_t>{40 * ms, 40 * ms}));
}

struct PathCase
{
    const char* name;
    const char* path;
    bool loads;
};

TEST_F(LoaderTest, CuePathsStayInsideTheDataDirectory)
{
    // A second directory holding a valid cue. The paths that lead out point at this real file, so
    // a refusal can't be mistaken for a file that isn't there.
    DataDir outside;
    outside.write("secret", dmx(0, {1}));
    dir.write("effects/good", dmx(0, {1}));
    dir.write("cues/other", dmx(0, {1}));
    ASSERT_EQ(symlink((outside.str() + "/secret").c_str(), (dir.str() + "/effects/out-link").c_str()), 0);
    ASSERT_EQ(symlink((outside.str()).c_str(), (dir.str() + "/effects/out-dir").c_str()), 0);
    // The target is relative to effects/, so the link resolves to cues/other, still within the
    // data directory though outside effects/.
    ASSERT_EQ(symlink("../cues/other", (dir.str() + "/effects/in-link").c_str()), 0);
    // Opening a fifo for reading normally blocks until a writer comes, so a loader that opened it
    // that way would never be done and the wait in load() would fail.
    ASSERT_EQ(mkfifo((dir.str() + "/effects/fifo").c_str(), 0600), 0);

    const std::string abs_good = dir.str() + "/effects/good";
    // Climbs from effects/ past the data directory and down into the other one, which works as a
    // real path only while both directories have the same parent.
    const std::string traversal = "effects/../../" + QFileInfo(outside.path()).fileName().toStdString() + "/secret";
    // The cases keep bare pointers into abs_good and traversal, so both strings have to outlive
    // the array.
    const PathCase cases[] = {
        {"plain relative", "effects/good", true},
        {"link staying inside", "effects/in-link", true},
        {"absolute", abs_good.c_str(), false},
        {"dot-dot", traversal.c_str(), false},
        {"dot element", "effects/./good", false},
        {"link leading out", "effects/out-link", false},
        {"directory link leading out", "effects/out-dir/secret", false},
        {"fifo", "effects/fifo", false},
        {"directory", "effects", false},
        {"missing", "effects/none", false},
        {"empty", "", false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        pl.~Playlist();
        new (&pl) Playlist();
        // The empty content makes load() write nothing, so each path meets the files and links
        // prepared above. Those that load hold one packet.
        load({{c.path, Bytes{}, -1, -1}});
        EXPECT_EQ(pl.packets_loaded(), c.loads ? 1 : 0);
    }
}

TEST_F(LoaderTest, ReadyOnceFiftyMillisecondsAreBuffered)
{
    const Bytes s = {1};
    // This cue alone buffers 40 + 40 + 30 = 110 ms, so the loader has to be ready before it
    // reaches the second cue.
    dir.write("effects/a", cat({dmx(0, s), timing_ns(40 * ms), dmx(0, s), timing_ns(40 * ms), dmx(0, s)}));
    dir.write("effects/b", cat({dmx(1, s)}));
    dir.write_text("playlists/playlists.json", "[{\"Id\":1}]");
    dir.write_text("playlists/1.json", "[" + effect_record("effects/a") + "," + effect_record("effects/b") + "]");
    pl.set_root_dir(dir.path());
    parser.parse_desc(1, "playlists/playlists.json", pl);
    parser.parse_effects(pl);

    // The second cue is held back until the main thread has seen the loader ready.
    std::atomic<bool> observed{false};
    std::atomic<bool> seen_in_hook{false};
    loader.on_effect = [&](int index) {
        if (index == 1)
            seen_in_hook = wait_for([&] { return observed.load(); });
    };
    loader.start(pl);
    // Has to return while the hook still holds the second cue. If readiness came only at the end
    // of loading, the hook would run out its wait for observed and leave seen_in_hook false.
    loader.wait_ready();
    observed = true;
    ASSERT_TRUE(wait_for([&] { return loader.done(); }));
    EXPECT_TRUE(seen_in_hook);
    EXPECT_EQ(pl.packets_loaded(), 4);
}

TEST_F(LoaderTest, ReadyAtTheEndWhenLittleIsBuffered)
{
    load({{"effects/a", cat({dmx(0, {1}), timing_ns(1 * ms), dmx(0, {1})}), -1, -1}});
    // Only 1 + 30 = 31 ms are buffered, less than the 50 ms that make the loader ready early, so
    // the end of loading has to release this wait.
    loader.wait_ready();
    EXPECT_EQ(pl.packets_loaded(), 2);
}

TEST_F(LoaderTest, ExceptionOnTheLoaderThreadEndsLoadingOnly)
{
    dir.write("effects/a", cat({dmx(0, {1}), timing_ns(1 * ms), dmx(0, {2})}));
    dir.write("effects/b", cat({dmx(1, {1})}));
    dir.write_text("playlists/playlists.json", "[{\"Id\":1}]");
    dir.write_text("playlists/1.json", "[" + effect_record("effects/a") + "," + effect_record("effects/b") + "]");
    pl.set_root_dir(dir.path());
    parser.parse_desc(1, "playlists/playlists.json", pl);
    parser.parse_effects(pl);
    // Thrown on the loader thread, where an exception that escaped would end the whole process.
    // The two packets of the first cue have to stay in the queue, and both waits below have to
    // end.
    loader.on_effect = [](int index) {
        if (index == 1)
            throw std::bad_alloc();
    };
    loader.start(pl);
    loader.wait_ready();
    ASSERT_TRUE(wait_for([&] { return loader.done(); }));
    EXPECT_EQ(pl.packets_loaded(), 2);
    EXPECT_EQ(universes(), (std::vector<int>{0, 0}));
}

TEST_F(LoaderTest, StopEndsLoadingWithAPrefixOfTheQueue)
{
    Bytes big;
    // The universes run 0, 1, 2, 3 and start over, so a skipped or doubled packet shows up in the
    // check of the prefix.
    for (int i = 0; i < 20000; ++i) {
        Bytes p = cat({dmx(i % 4, Bytes(64, static_cast<std::uint8_t>(i))), timing_ns(1000)});
        big.insert(big.end(), p.begin(), p.end());
    }
    dir.write("effects/a", dmx(9, {1}));
    dir.write("effects/b", big);
    dir.write("effects/c", dmx(10, {1}));
    dir.write_text("playlists/playlists.json", "[{\"Id\":1}]");
    dir.write_text("playlists/1.json",
                   "[" + effect_record("effects/a") + "," + effect_record("effects/b") + "," + effect_record("effects/c") + "]");
    pl.set_root_dir(dir.path());
    parser.parse_desc(1, "playlists/playlists.json", pl);
    parser.parse_effects(pl);
    // Stopped while the second cue is in hand: it ends after its packet in hand, which
    // gets the last-packet delay, and the third cue is never read.
    loader.on_effect = [&](int index) {
        // The hook runs on the loader thread itself, so stop() may only ask for the end here;
        // waiting for the thread would never finish.
        if (index == 1)
            loader.stop();
    };
    loader.start(pl);
    ASSERT_TRUE(wait_for([&] { return loader.done(); }));
    EXPECT_EQ(universes(), (std::vector<int>{9, 0}));
    EXPECT_EQ(delays(), (std::vector<std::int64_t>{30 * ms, 30 * ms}));

    // Stopped in the middle of the second cue (a thread that already spins stops it
    // as soon as the cue's first packet is queued, thousands of packets before its
    // end): the queue keeps a prefix of that cue, and the third cue is never read.
    std::atomic<bool> spinning{false};
    std::thread stopper;
    loader.on_effect = [&](int index) {
        if (index != 1)
            return;
        stopper = std::thread([&] {
            spinning = true;
            // The first packet counted is the one of effects/a, so a count of 2 means that the big
            // cue has begun to arrive.
            while (pl.packets_loaded() < 2)
                std::this_thread::yield();
            loader.stop();
        });
        // Holds the loader until the other thread is running; otherwise the whole cue might be
        // loaded before that thread gets its first turn.
        while (!spinning.load())
            std::this_thread::yield();
    };
    // The same playlist is started a second time. The checks below hold only if its queue is
    // filled anew and not appended to the 9 and 0 of the first run.
    loader.start(pl);
    ASSERT_TRUE(wait_for([&] { return loader.done(); }));
    // The hook assigns stopper on the loader thread, so it is joined only after the loader is
    // done. This also has to come before the locals that the thread uses go out of scope.
    stopper.join();
    const std::vector<int> u = universes();
    ASSERT_GE(u.size(), 2u);
    // The first two cues together hold 1 + 20000 packets, so a smaller count shows that the stop
    // cut the second one short.
    EXPECT_LT(u.size(), 20001u);
    // Index 0 is the packet of effects/a, so the big cue is shifted by one: index 6 is its sixth
    // packet, with universe (6 - 1) % 4 = 1. A packet of effects/c would show up as 10 and fail.
    for (std::size_t i = 0; i < u.size(); ++i)
        ASSERT_EQ(u[i], i == 0 ? 9 : static_cast<int>((i - 1) % 4)) << i;
}

} // namespace
