// Loading, playing and stopping from the control side while the render thread and
// the loader threads run; meant for ThreadSanitizer. Bounded in rounds.

#include "test_support.h"

#include <corvid/device_info.h>

#include <gtest/gtest.h>

#include <random>

using namespace fctest;

namespace {

TEST(EngineStress, LoadPlayPauseStopWhileRendering)
{
    quiet_logger();
    DataDir dir;
    std::string list = "[";
    for (int id = 1; id <= 4; ++id) {
        Bytes cue;
        for (int i = 0; i < 400; ++i) {
            Bytes p = cat({dmx(id, Bytes(24, static_cast<std::uint8_t>(i))), timing_ns(id == 4 ? 0 : 200000)});
            cue.insert(cue.end(), p.begin(), p.end());
        }
        dir.write(QString("effects/%1").arg(id), cue);
        list += (id > 1 ? "," : "") + playlist_record(id, id % 2 == 0);
        const std::string outputs = id == 3 ? "[]" : "[\"*:10.0.0.5:6454\"]";
        const std::string universes = "[{\"id\":" + std::to_string(id) + ",\"zone\":" + std::to_string(id % 3) + "}]";
        dir.write_text(QString("playlists/%1.json").arg(id),
                       "[" + effect_record("effects/" + std::to_string(id), id == 2 ? 200 : -1, outputs, universes) + "]");
    }
    dir.write_text("playlists/playlists.json", list + "]");

    auto log = std::make_shared<SinkLog>();
    Repeater::Options o;
    o.sink_factory = [log] { return std::unique_ptr<FrameSink>(new RecordingSink(log)); };
    Repeater rep(o);
    rep.set_root_dir(dir.path());
    rep.set_playlist_desc_path("playlists/playlists.json");
    Zone z1;
    z1.id = 1;
    z1.priority = 2;
    z1.channels = {0, 1, 2};
    Zone z2 = z1;
    z2.id = 2;
    z2.priority = 4;
    ASSERT_TRUE(rep.init_zones({z1, z2}));

    // A frame is sound when it is an ArtDmx of one of the four universes, addressed
    // to the effect's destination, one of the nodes or the broadcast address.
    std::size_t frames = 0, bad = 0;
    auto check = [&](const std::vector<SentFrame>& sent) {
        for (const SentFrame& f : sent) {
            ++frames;
            const int u = f.universe();
            const bool known_dest = f.dest_ip == "10.0.0.5" || f.dest_ip == "10.0.0.0" || f.dest_ip == "10.0.0.1" ||
                                    f.dest_ip == "10.0.0.2" || f.dest_ip == corvid::device::broadcast_ip();
            const bool ok = u >= 1 && u <= 4 && f.port == 6454 && f.dest_port == 6454 && known_dest &&
                            std::equal(f.payload.begin(), f.payload.begin() + 8, "Art-Net");
            if (!ok)
                ++bad;
        }
    };

    std::mt19937 rng(1234);
    for (int round = 0; round < 1000; ++round) {
        const int id = 1 + static_cast<int>(rng() % 4);
        switch (rng() % 8) {
        case 0:
        case 1: rep.play_playlist(id); break;
        case 2: rep.pause_playlist(id); break;
        case 3: rep.stop_playlist(id); break;
        case 4: rep.set_brightness(id, static_cast<int>(rng() % 120)); break;
        case 5: rep.set_speed_boost(id, static_cast<int>(rng() % 120)); break;
        case 6: rep.apply_node_message(QString("1:%1:10.0.0.%2:6454").arg(id).arg(rng() % 3)); break;
        case 7:
            if (rng() % 4 == 0)
                rep.stop();
            else
                rep.set_unicast_enabled(rng() % 2);
            break;
        }
        if (round % 50 == 49)
            check(log->take());
    }
    // On a loaded machine the render thread may not have had a turn during the
    // rounds: one looping cuelist plays until its frames are seen.
    rep.play_playlist(4);
    for (int i = 0; i < 1000 && frames == 0; ++i) {
        check(log->take());
        if (frames == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rep.stop();
    for (int id = 1; id <= 4; ++id)
        EXPECT_EQ(rep.find_playlist(id), nullptr) << id;
    check(log->take());
    // The cuelists really played, and every frame was one that they hold.
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(bad, 0u);
    // Nothing leaves once everything is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log->size(), 0u);
}

} // namespace
