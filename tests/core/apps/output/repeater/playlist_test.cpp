/*
 * Checks a Playlist first on its own and then as the real parser and loader fill it. The early
 * tests add packets by hand and read them back by index. The fixture writes effect and playlist
 * files into a data directory, parses the description and then the effects, and waits for the
 * loader, so the last test can ask which addresses and zone go with a packet index.
 */
#include "PlaylistLoader.h"
#include "PlaylistParser.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace fctest;

namespace {

TEST(PlaylistModel, FreshPlaylist)
{
    Playlist p;
    EXPECT_EQ(p.id(), -1);
    EXPECT_TRUE(p.loop_mode());
    EXPECT_EQ(p.get_brightness(), 100);
    EXPECT_EQ(p.get_speed_boost(), 0);
    EXPECT_EQ(p.packets_loaded(), 0);
    Playlist::Packet out;
    EXPECT_FALSE(p.packet(0, out));
    p.set_brightness(250);
    EXPECT_EQ(p.get_brightness(), 250);
}

TEST(PlaylistModel, PacketByIndex)
{
    Playlist p;
    for (int i = 0; i < 5; ++i)
        p.add_packet(Playlist::Packet{i, Bytes(20, static_cast<std::uint8_t>(i)), i * 10});
    EXPECT_EQ(p.packets_loaded(), 5);
    Playlist::Packet out;
    // 77 is a marker: the two refused lookups below must leave the caller's packet as it was.
    out.universe = 77;
    EXPECT_FALSE(p.packet(5, out));
    EXPECT_FALSE(p.packet(-1, out));
    EXPECT_EQ(out.universe, 77);
    ASSERT_TRUE(p.packet(4, out));
    EXPECT_EQ(out.universe, 4);
    EXPECT_EQ(out.delay, 40);
    EXPECT_EQ(out.data, Bytes(20, 4));
}

// Effects A (10 packets, universe 5), B (no packets) and C (10 packets, universe 6),
// loaded through the real loader, give each packet its own effect's outputs and zone.
class PacketInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiet_logger();
        Bytes a, c;
        for (int i = 0; i < 10; ++i) {
            Bytes pa = dmx(5, {1});
            // C changes to universe 7 at its sixth packet, which neither its outputs nor its zones
            // name.
            Bytes pc = dmx(i < 5 ? 6 : 7, {1});
            a.insert(a.end(), pa.begin(), pa.end());
            c.insert(c.end(), pc.begin(), pc.end());
        }
        dir.write("effects/a", a);
        dir.write("effects/b", timing_ms(5));
        dir.write("effects/c", c);
        dir.write_text("playlists/playlists.json", "[{\"Id\":2}]");
        dir.write_text("playlists/2.json",
                       "[" + effect_record("effects/a", -1, "[\"*:10.0.0.1:6454\",\"5:10.0.0.2:6454\"]", "[{\"id\":5,\"zone\":3}]") +
                       "," + effect_record("effects/b", -1, "[\"*:10.0.0.9:6454\"]") + "," +
                       effect_record("effects/c", -1, "[\"6:10.0.0.3:6454\"]", "[{\"id\":6,\"zone\":-2}]") + "]");
        p.set_root_dir(dir.path());
        // The playlist has to be described before its effects are parsed, and the loader needs
        // both to find the files.
        parser.parse_desc(2, "playlists/playlists.json", p);
        parser.parse_effects(p);
        loader.start(p);
        // Loading goes on in the background, so the packet count means something only once done()
        // holds.
        ASSERT_TRUE(wait_for([&] { return loader.done(); }));
        ASSERT_EQ(p.packets_loaded(), 20);
    }
    DataDir dir;
    Playlist p;
    PlaylistParser parser;
    PlaylistLoader loader;
};

TEST_F(PacketInfoTest, AttributesPacketsToTheirEffects)
{
    struct Case
    {
        // Position over the whole playlist: A holds 0 to 9, C holds 10 to 19, and 20 is one past
        // the end.
        int index;
        bool ok;
        std::vector<std::string> ips;
        int zone;
    };
    const Case cases[] = {
        {0, true, {"10.0.0.2"}, 3},   // universe 5 has its own entry over "*"
        {9, true, {"10.0.0.2"}, 3},
        {10, true, {"10.0.0.3"}, -2}, // C, universe 6: B without packets is passed over
        {12, true, {"10.0.0.3"}, -2},
        {15, true, {}, -1},           // C, universe 7: no entry and no "*"
        {20, false, {}, 0},
        {-1, true, {"10.0.0.2"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const Playlist::Address* a = nullptr;
        // No expected count or zone is -5, so a value that was not filled in shows up.
        int count = -5, zone = -5;
        const bool ok = p.packet_info(c.index, &a, &count, &zone);
        if (c.index < 0) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        EXPECT_EQ(zone, c.zone);
        ASSERT_EQ(count, static_cast<int>(c.ips.size()));
        // A packet without a destination must give a null pointer along with a count of 0.
        EXPECT_EQ(a == nullptr, c.ips.empty());
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(a[i].ip, c.ips[static_cast<std::size_t>(i)]);
    }
}

} // namespace
