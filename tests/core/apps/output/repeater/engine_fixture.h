/*
 * Steps a Repeater by hand, so that engine tests can compare exact send times. A test writes cues
 * and cuelist files into the data directory, starts them with play, advances with turns or
 * run_until, and then reads the sent frames from log and the endings from ended. Engine and log
 * share one virtual clock, so their times can be compared directly.
 */
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

namespace fctest {

// A Repeater without render thread, stepped turn by turn on a virtual clock, its
// frames caught by a recording sink.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiet_logger();
        log->clock = clock;
        Repeater::Options o;
        o.clock = clock;
        // A local copy, so that the factory holds its own share of the log instead of reaching it
        // through the fixture.
        auto l = log;
        o.sink_factory = [l] { return std::unique_ptr<FrameSink>(new RecordingSink(l)); };
        o.start_thread = false;
        // Read once here: a derived fixture has to set memory_limit before SetUp runs, and a
        // change in a test body no longer reaches this Repeater.
        o.memory_limit = memory_limit;
        rep.reset(new Repeater(o));
        rep->set_root_dir(dir.path());
        rep->set_playlist_desc_path("playlists/playlists.json");
        QObject::connect(rep.get(), &Repeater::OnPlaylistStopped, rep.get(),
                         [this](int id) { ended.push_back({id, clock->now()}); });
    }
    // The Repeater goes first, because its connected lambda writes to ended, which is declared
    // after rep and would otherwise be destroyed before it.
    void TearDown() override { rep.reset(); }

    void cuelists(const std::vector<std::string>& records)
    {
        std::string text = "[";
        for (std::size_t i = 0; i < records.size(); ++i)
            text += (i ? "," : "") + records[i];
        dir.write_text("playlists/playlists.json", text + "]");
    }
    void effects(int id, const std::vector<std::string>& records)
    {
        std::string text = "[";
        for (std::size_t i = 0; i < records.size(); ++i)
            text += (i ? "," : "") + records[i];
        dir.write_text(QString("playlists/%1.json").arg(id), text + "]");
    }
    // One cuelist of one cue.
    void cuelist(int id, const Bytes& cue, bool loop = false, const std::string& outputs = "[\"*:10.0.0.5:6454\"]",
                 const std::string& universes = "[]", int brightness = 100, int fps = -1)
    {
        // Records pile up, so cuelists written one after the other stay listed together. A test
        // that reuses an id clears records first.
        records.push_back(playlist_record(id, loop, brightness));
        cuelists(records);
        const std::string path = "effects/" + std::to_string(id) + "/cue";
        dir.write(QString::fromStdString(path), cue);
        effects(id, {effect_record(path, fps, outputs, universes)});
    }

    // Plays and waits until the cuelist is wholly loaded, so that virtual time does
    // not depend on the loader thread's speed.
    bool play(int id)
    {
        const bool ok = rep->play_playlist(id);
        PlaylistDesc* d = rep->find_playlist(id);
        if (d) {
            EXPECT_TRUE(wait_for([d] { return d->loader.done(); }));
        }
        return ok;
    }
    void turns(int n)
    {
        for (int i = 0; i < n; ++i)
            rep->render_once();
    }
    void run_until(std::int64_t t)
    {
        // The turn limit ends the loop if the clock stops advancing. The last turn may pass t: a
        // run until 219 ms still sends a frame due at 220 ms.
        for (int i = 0; i < 1000000 && clock->now() < t; ++i)
            rep->render_once();
    }

    std::int64_t memory_limit = -1;   // bytes for all cuelists; -1: the player's own
    DataDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
    std::unique_ptr<Repeater> rep;
    std::vector<std::string> records;
    struct End
    {
        int id;
        std::int64_t time;
    };
    std::vector<End> ended;
};

// Sends value, value + 1 and value + 2 at 0, 40 and 80 ms. No timing record follows the last
// packet, so a loop starts again 30 ms later, at 110 ms.
inline Bytes three_packets(int universe = 1, std::uint8_t value = 10)
{
    return cat({dmx(universe, {value}), timing_ns(40 * ms), dmx(universe, {static_cast<std::uint8_t>(value + 1)}),
                timing_ns(40 * ms), dmx(universe, {static_cast<std::uint8_t>(value + 2)})});
}

} // namespace fctest
