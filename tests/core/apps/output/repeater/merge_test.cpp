/*
 * Plays small cuelists through the repeater and checks what leaves it: slot values, destinations
 * and merge buffers. A test prepares the zones, nodes and unicast mode, writes its cuelists, plays
 * them, runs the engine and then takes the captured frames from the log. Cuelists that claim zones
 * share a buffer per universe and destination, in which zone priority decides who sets a slot;
 * when no cuelist claims a zone, each packet goes out by itself. Taking the frames empties the
 * log, so a later take shows what was sent since.
 */
#include "engine_fixture.h"

#include <corvid/device_info.h>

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

// The value rises by one per slot, so a received slot shows which source wrote it: ramp(8, 100)
// puts 105 in slot 5.
Bytes ramp(int n, int base)
{
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(base + i));
    return b;
}

class MergeTest : public EngineTest
{
protected:
    // Two one-packet looping cuelists on universe 1 with the given outputs/zones.
    void two(const Bytes& a, const std::string& ua, const Bytes& b, const std::string& ub,
             const std::string& outputs = "[]")
    {
        // Replaces the whole record list, so these two looping cuelists are the ones on file
        // whatever was written before.
        records = {playlist_record(1, true), playlist_record(2, true)};
        cuelists(records);
        // The same packet stands on both sides of a 40 ms wait, so a cuelist repeats its values
        // however far the engine has run.
        dir.write("effects/a", cat({a, timing_ns(40 * ms), a}));
        dir.write("effects/b", cat({b, timing_ns(40 * ms), b}));
        effects(1, {effect_record("effects/a", -1, outputs, ua)});
        effects(2, {effect_record("effects/b", -1, outputs, ub)});
    }
};

// The scaled value is cut, not rounded, and held to 0..255: at 50 slot 2 gives 255 * 50 / 100 =
// 127, and at 250 slot 0 would be 500 and becomes 255. With a brightness of 2000000000 even 40 *
// brightness is beyond 32 bits, so a product in plain int would not saturate.
TEST_F(MergeTest, BroadcastScalesByBrightnessAndZeroesBeyondThePacket)
{
    struct Case
    {
        int brightness;
        int slot0, slot1, slot2;
    };
    // Slots 200, 40, 255; a brightness above 100 read from the file saturates.
    const Case cases[] = {{100, 200, 40, 255},       {50, 100, 20, 127},          {0, 0, 0, 0},
                          {250, 255, 100, 255},      {-30, 0, 0, 0},              {2000000000, 255, 255, 255},
                          {-2000000000, 0, 0, 0}};
    // With unicast off, a cuelist without outputs goes to the broadcast address.
    rep->set_unicast_enabled(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brightness);
        // An earlier record for id 1 must not stay in the list: the first match wins when the desc
        // file is read, so the old brightness would be used again.
        records.clear();
        cuelist(1, dmx(1, {200, 40, 255}), false, "[]", "[]", c.brightness);
        ASSERT_TRUE(play(1));
        turns(3);
        const auto frames = log->take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].dest_ip, corvid::device::broadcast_ip());
        EXPECT_EQ(frames[0].dest_port, 6454);
        EXPECT_EQ(frames[0].slot(0), c.slot0);
        EXPECT_EQ(frames[0].slot(1), c.slot1);
        EXPECT_EQ(frames[0].slot(2), c.slot2);
        for (int i = 3; i < 512; ++i)
            ASSERT_EQ(frames[0].slot(i), 0);
        rep->stop_playlist(1);
    }
}

// No cuelist claims a zone, so no merge buffer exists and the frames alternate between the two.
// Slot 5 is past A's four slots and reads 0 in its frames, while B's carry 100 + 5.
TEST_F(MergeTest, WithoutZoneClaimsCuelistsDoNotMerge)
{
    rep->set_unicast_enabled(false);
    two(dmx(1, ramp(4, 10)), "[]", dmx(1, ramp(8, 100)), "[]");
    ASSERT_TRUE(play(1));
    ASSERT_TRUE(play(2));
    turns(4);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(rep->merge_packet_count(), 0u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool a = i % 2 == 0;
        EXPECT_EQ(frames[i].slot(0), a ? 10 : 100);
        EXPECT_EQ(frames[i].slot(5), a ? 0 : 105);
    }
}

TEST_F(MergeTest, ZoneSlotsAndFreeSlotsShareOneBuffer)
{
    rep->set_unicast_enabled(false);
    // Channels 600 and -3 lie outside the 512 slots; the zone is still accepted, and its other
    // channels work. The table is set before play because it may change while nothing is loaded.
    ASSERT_TRUE(rep->init_zones({zone(1, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 600, -3})}));
    // Both ramps cover slots 0 to 19, so each slot names its winner. Slot 3 could be 103 or 13 and
    // must be A's 103; slot 12 could be 112 or 22 and must be B's 22, as A's zone ends at slot 9.
    two(dmx(1, ramp(20, 100)), "[{\"id\":1,\"zone\":1}]", dmx(1, ramp(20, 10)), "[]");
    ASSERT_TRUE(play(1));
    ASSERT_TRUE(play(2));
    EXPECT_EQ(rep->merge_packet_count(), 1u);
    turns(4);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 4u);
    // From the second frame on, each frame carries A's zone and B's free slots.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        for (int s = 0; s < 10; ++s)
            EXPECT_EQ(frames[i].slot(s), 100 + s);
        for (int s = 10; s < 20; ++s)
            EXPECT_EQ(frames[i].slot(s), 10 + s);
    }
    // Cuelist 2 plays on but claims no zone, so the buffer goes with its last claimant.
    rep->stop_playlist(1);
    EXPECT_EQ(rep->merge_packet_count(), 0u);
}

TEST_F(MergeTest, HigherPriorityWinsAndStopRebuildsPriorities)
{
    rep->set_unicast_enabled(false);
    // The zones overlap in slot 4, where priority 5 beats 3 although cuelist 2 is played later.
    // Slot 3 belongs to zone 2 alone.
    ASSERT_TRUE(rep->init_zones({zone(1, 5, {4}), zone(2, 3, {3, 4})}));
    two(dmx(1, Bytes(8, 200)), "[{\"id\":1,\"zone\":1}]", dmx(1, Bytes(8, 30)), "[{\"id\":1,\"zone\":2}]");
    ASSERT_TRUE(play(1));
    ASSERT_TRUE(play(2));
    turns(2);
    auto frames = log->take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].slot(3), 30);
    EXPECT_EQ(frames[1].slot(4), 200);
    const MergePacket* m = rep->find_merge_packet(1, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->priorities[4], 5);
    EXPECT_EQ(m->owners, (std::vector<int>{1, 2}));

    rep->stop_playlist(1);
    // Looked up again, since stopping a cuelist rebuilds the buffer. Slot 4 falls back to zone 2's
    // priority 3, and slot 5, in neither zone, has -1.
    m = rep->find_merge_packet(1, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->priorities[4], 3);
    EXPECT_EQ(m->priorities[5], -1);
    // Longer than the 40 ms between packets, so cuelist 2 sends again after the stop.
    run_until(clock->now() + 100 * ms);
    frames = log->take();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().slot(4), 30);
    // Stopping everything clears the buffers but keeps the zones.
    rep->stop();
    EXPECT_EQ(rep->merge_packet_count(), 0u);
    // The add fails because zone id 2 is still taken, which shows that the table outlived the
    // stop.
    EXPECT_FALSE(rep->add_zone(zone(2, 1, {})));
}

TEST_F(MergeTest, SameUniverseAndPortOnOtherAddressesHaveTheirOwnBuffers)
{
    ASSERT_TRUE(rep->init_zones({zone(1, 5, {0})}));
    cuelist(1, dmx(1, {9}), true, "[\"1:10.0.0.5:6454\",\"1:10.0.0.6:6454\"]", "[{\"id\":1,\"zone\":1}]");
    ASSERT_TRUE(play(1));
    EXPECT_EQ(rep->merge_packet_count(), 2u);
    Playlist::Address a{"10.0.0.5", 6454}, b{"10.0.0.6", 6454};
    EXPECT_NE(rep->find_merge_packet(1, &a), nullptr);
    EXPECT_NE(rep->find_merge_packet(1, &b), nullptr);
    // A null address asks for the broadcast buffer, which a cuelist with its own outputs does not
    // create.
    EXPECT_EQ(rep->find_merge_packet(1, nullptr), nullptr);
}

TEST_F(MergeTest, UnicastGoesToEachDistinctValidNode)
{
    cuelist(1, dmx(1, {9}));
    records.clear();
    cuelist(1, dmx(1, {9}), false, "[]");
    // The nodes come in reverse order with one repeated; the frames go out in address order, once
    // per node.
    rep->apply_node_message("1:1:10.0.0.6:6454;1:1:10.0.0.5:6454;1:1:10.0.0.5:6454;");
    // None of these adds a destination: a bad address, ports 80 and 70000, an address of three
    // octets, and a node on universe 2. The nodes of the first message stay in force.
    rep->apply_node_message("1:1:not-an-ip:6454;1:1:10.0.0.8:80;1:1:10.0.0.9:70000;1:1:1.2.3:6454;1:2:10.0.0.7:6454");
    ASSERT_TRUE(play(1));
    turns(3);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].dest_ip, "10.0.0.5");
    EXPECT_EQ(frames[1].dest_ip, "10.0.0.6");
}

TEST_F(MergeTest, UnicastWithoutNodesSendsNothing)
{
    cuelist(1, cat({dmx(1, {9}), timing_ns(ms), dmx(1, {9})}), false, "[]");
    // Neither entry serves universe 1, and there is no fallback to broadcast. The cuelist still
    // runs to its end, so playback does not depend on having a receiver.
    rep->apply_node_message("1:2:10.0.0.7:6454;0:1:10.0.0.7:6454");
    ASSERT_TRUE(play(1));
    run_until(clock->now() + 100 * ms);
    EXPECT_EQ(log->size(), 0u);
    EXPECT_EQ(ended.size(), 1u);
}

TEST_F(MergeTest, FramesGoOnlyToTheArtNetPort)
{
    // The parser takes ports from 1024 up, so these outputs load; the ones not on 6454 are dropped
    // when sending.
    cuelist(1, dmx(1, {9}), false, "[\"1:10.0.0.5:6455\",\"1:10.0.0.6:6454\",\"1:10.0.0.7:1024\"]");
    rep->apply_node_message("1:1:10.0.0.8:6455");
    ASSERT_TRUE(play(1));
    turns(3);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dest_ip, "10.0.0.6");
    EXPECT_EQ(frames[0].port, 6454);
}

TEST_F(MergeTest, OneFailedDestinationDoesNotSilenceTheOthers)
{
    log->failing.insert("10.0.0.5");
    cuelist(1, cat({dmx(1, {9}), timing_ns(ms), dmx(1, {10})}), false,
            "[\"1:10.0.0.5:6454\",\"1:10.0.0.6:6454\",\"1:10.0.0.7:6454\"]");
    ASSERT_TRUE(play(1));
    run_until(clock->now() + 100 * ms);
    const auto frames = log->take();
    // Two packets to the two working addresses make four frames, as failed sends are not logged.
    // Index 3 is the second packet at the last address.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].dest_ip, "10.0.0.6");
    EXPECT_EQ(frames[1].dest_ip, "10.0.0.7");
    EXPECT_EQ(frames[3].slot(0), 10);
}

TEST_F(MergeTest, SkippedUniversesAreNotSent)
{
    // Zone -2 marks universe 1 as skipped. The wildcard output would otherwise carry both
    // universes.
    cuelist(1, cat({dmx(1, {9}), dmx(2, {8})}), false, "[\"*:10.0.0.5:6454\"]", "[{\"id\":1,\"zone\":-2}]");
    ASSERT_TRUE(play(1));
    turns(3);
    const auto frames = log->take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].universe(), 2);
}

} // namespace
