// The device's own output is never recorded: a show plays to the broadcast
// address while a desk's stream is recorded, after eth0 got another address or
// its first one after a start without any. The take holds the desk's universe
// and none of the device's own.

#include "field_network.h"

#include "support/timestamped_node.h"

using namespace fieldnet;

namespace {

struct OwnOutputCase {
    const char *name;
    bool startWithoutAddress;
    const char *device;  // run on the device after the start
    const char *address; // the device's address afterwards
};

class OwnOutput : public FieldDevice<::testing::TestWithParam<OwnOutputCase>> {};

constexpr int kDeskUniverse = 3;

TEST_P(OwnOutput, TakeHoldsOnlyTheDesksUniverse) {
    const OwnOutputCase c = GetParam();
    writeShow(2000, {0}, {"10.66.0.255:6454"});
    if (c.startWithoutAddress) {
        ASSERT_TRUE(sh("ip addr flush dev eth0"));
    }
    ASSERT_TRUE(startServer()) << vxtest::readFile("/sandbox/server.stderr");
    ASSERT_TRUE(put(*http, "/player/pl/5/play"));
    const int desk = st::peer_socket(0, "10.66.0.2");
    const int broadcast = st::peer_socket(6454, "10.66.0.255");
    std::this_thread::sleep_for(3s);

    ASSERT_TRUE(sh(c.device)) << c.device;
    // The recorder answers with its new address once it has taken it up; a
    // recorder that never does is caught below by what it records.
    const std::string want = std::string(c.address) + "/" + c.address;
    awaitPollAnswer(desk, c.address, want);

    ASSERT_TRUE(put(*http, "/grabber/pl/5/start/take"));
    st::drain(broadcast);
    for (int i = 0; i < 80; ++i) {
        st::send_to(desk, st::art_dmx(kDeskUniverse, {static_cast<std::uint8_t>(i), 1, 2, 3}, static_cast<std::uint8_t>(i + 1)),
                    c.address, 6454);
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(st::synced_with_recorder(desk, c.address));
    ASSERT_TRUE(put(*http, "/grabber/stop"));
    // The show was on the wire at the broadcast address all along.
    int showFrames = 0;
    for (const Bytes &p : receiveFor(broadcast, 200ms)) showFrames += showFrame(p) >= 0;
    EXPECT_GT(showFrames, 0) << "the device's show did not reach the broadcast address";

    const testsupport::CueRecords take = testsupport::splitCue(vxtest::readFile(kData + "/effects/5/take"));
    std::set<int> universes;
    for (const auto &p : take.packets)
        if (p.size() >= 16) universes.insert(p[14] | p[15] << 8);
    EXPECT_EQ(universes, std::set<int>{kDeskUniverse}) << take.packets.size() << " packets recorded";
    EXPECT_TRUE(put(*http, "/player/pl/5/stop"));
    ::close(desk);
    ::close(broadcast);
}

INSTANTIATE_TEST_SUITE_P(
    Field, OwnOutput,
    ::testing::Values(OwnOutputCase{"NewAddress", false,
                                    "ip addr del 10.66.0.1/24 dev eth0 && ip addr add 10.66.0.7/24 broadcast 10.66.0.255 dev eth0",
                                    "10.66.0.7"},
                      OwnOutputCase{"FirstAddressAfterStart", true,
                                    "ip addr add 10.66.0.1/24 broadcast 10.66.0.255 dev eth0", "10.66.0.1"}),
    [](const ::testing::TestParamInfo<OwnOutputCase> &i) { return std::string(i.param.name); });

} // namespace
