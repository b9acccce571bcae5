// The device follows eth0: after its address, netmask or broadcast address
// changes (or it gets its first address after a start without one), the
// ArtPollReply answered to a desk carries the new address, and the device's
// ArtPoll and its broadcast output go to the new broadcast address.

#include "field_network.h"

using namespace fieldnet;

namespace {

struct RenumberCase {
    const char *name;
    bool startWithoutAddress;
    const char *device;     // run on the device after the start
    const char *peer;       // run in the peer namespace with it ("" for none)
    const char *pollTo;     // where the desk polls the device afterwards
    const char *announced;  // IP and BindIp of the answer, "ip/bindip"
    const char *broadcast;  // the device's broadcast address afterwards
};

class Renumber : public FieldDevice<::testing::TestWithParam<RenumberCase>> {};

TEST_P(Renumber, AnswersAndBroadcastsFollowEth0) {
    const RenumberCase c = GetParam();
    writeShow(2000, {0}, {});  // no destination: broadcast output
    if (c.startWithoutAddress) {
        ASSERT_TRUE(sh("ip addr flush dev eth0"));
    }

    ASSERT_TRUE(startServer()) << vxtest::readFile("/sandbox/server.stderr");
    ASSERT_TRUE(put(*http, "/nodes/unicast-enabled/false"));
    ASSERT_TRUE(put(*http, "/player/pl/5/play"));
    // Services up and the show on its way before the change.
    const int desk = st::peer_socket(0, "10.66.0.2");
    if (c.startWithoutAddress) {
        std::this_thread::sleep_for(3s);
    } else {
        ASSERT_EQ(awaitPollAnswer(desk, "10.66.0.1", "10.66.0.1/10.66.0.1"), "10.66.0.1/10.66.0.1");
    }

    ASSERT_TRUE(sh(c.device)) << c.device;
    if (*c.peer) {
        ASSERT_TRUE(sh(std::string("sandbox-peer sh -c '") + c.peer + "'")) << c.peer;
    }

    EXPECT_EQ(awaitPollAnswer(desk, c.pollTo, c.announced), c.announced);

    // The device's ArtPoll (one per detection cycle of about 4 s) and the show's
    // frames, at the new broadcast address.
    const int listener = st::peer_socket(6454, c.broadcast);
    bool poll = false, frames = false;
    vxtest::waitFor(
        [&] {
            // The show streams without a pause: read for a second at the most, not
            // until it stops, so that the deadline is looked at.
            Bytes p;
            const auto until = std::chrono::steady_clock::now() + 1s;
            while (!(poll && frames) && std::chrono::steady_clock::now() < until && st::receive(listener, p, 100)) {
                if (p.size() == 14 && p[8] == 0x00 && p[9] == 0x20) poll = true;
                if (showFrame(p) >= 0) frames = true;
            }
            return poll && frames;
        },
        30s);
    EXPECT_TRUE(poll) << "no ArtPoll of the device at " << c.broadcast;
    EXPECT_TRUE(frames) << "no show frame at " << c.broadcast;

    EXPECT_TRUE(put(*http, "/player/pl/5/stop"));
    ::close(listener);
    ::close(desk);
}

INSTANTIATE_TEST_SUITE_P(
    Field, Renumber,
    ::testing::Values(
        RenumberCase{"NewAddress", false,
                     "ip addr del 10.66.0.1/24 dev eth0 && ip addr add 10.66.0.7/24 broadcast 10.66.0.255 dev eth0", "",
                     "10.66.0.7", "10.66.0.7/10.66.0.7", "10.66.0.255"},
        RenumberCase{"WiderNetmask", false,
                     "ip addr del 10.66.0.1/24 dev eth0 && ip addr add 10.66.0.1/16 broadcast 10.66.255.255 dev eth0",
                     "ip addr del 10.66.0.2/24 dev peer0 && ip addr add 10.66.0.2/16 broadcast 10.66.255.255 dev peer0",
                     "10.66.0.1", "10.66.0.1/10.66.0.1", "10.66.255.255"},
        RenumberCase{"FirstAddressAfterStart", true, "ip addr add 10.66.0.1/24 broadcast 10.66.0.255 dev eth0", "",
                     "10.66.0.1", "10.66.0.1/10.66.0.1", "10.66.0.255"}),
    [](const ::testing::TestParamInfo<RenumberCase> &i) { return std::string(i.param.name); });

} // namespace
