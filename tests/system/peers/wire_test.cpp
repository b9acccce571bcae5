// Wireshark's Art-Net dissector (tshark) as an independent judge of what the device
// puts on the wire: a capture in the peer namespace of a run in which the device
// polls for nodes, answers a peer's ArtPoll and forwards the player's output, and
// every packet the device sent decodes as Art-Net with no malformed or warning mark.

#include "peers.h"
#include "support/peer_capture.h"
#include "support/spacing.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace std::chrono_literals;
using peers::Frame;
using peers::kData;

namespace {

const std::string kCapture = "/sandbox/tmp/wire.pcapng";

// tshark's reading of the capture: one line of tab-separated fields per packet
// that passes the display filter.
std::vector<std::string> decoded(const std::string &filter, const std::string &fields) {
    std::vector<std::string> lines;
    std::string out;
    st::run("sandbox-peer tshark -r " + kCapture + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null", &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The Art-Net OpCodes of the device's packets, as the dissector names them.
std::set<std::string> deviceOpCodes() {
    std::set<std::string> ops;
    for (const std::string &l : decoded("ip.src==10.66.0.1 && udp.port==6454", "-e artnet.header.opcode")) ops.insert(l);
    return ops;
}

const char *const kMarked = "_ws.malformed || _ws.expert.severity >= \"Warning\"";

TEST(Wire, EveryPacketTheDeviceSendsDecodesClean) {
    std::vector<Frame> cue;
    for (int k = 0; k < 10; ++k) cue.push_back(peers::showFrame(k, k % 2 ? 512 : 24));
    peers::writeDeviceData("wire");
    vxtest::writeFile(kData + "/effects/5/wire", peers::cueFile(cue, 30));

    testsupport::PeerCapture capture(kCapture);
    ASSERT_TRUE(capture.started()) << "dumpcap did not start capturing";

    // Started with its recording settings, the server has the recorder poll.
    vxtest::ServerProcess server;
    ASSERT_TRUE(server.start()) << vxtest::readFile("/sandbox/server.stderr");
    auto c = server.client();

    // A controller in the peer namespace polls the device, and sends one reply cut
    // short: the dissector must mark that one, which shows the check can see a fault.
    st::app();
    const int controller = st::peer_socket(6454);
    ASSERT_GE(controller, 0);
    const st::Bytes cutShort = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x21, 10, 66, 0, 2};
    st::send_to(controller, cutShort, "10.66.0.1", 6454);
    ASSERT_TRUE(vxtest::waitFor([&] {
        st::send_to(controller, st::art_poll(), "10.66.0.1", 6454);
        const std::set<std::string> ops = deviceOpCodes();
        return ops.count("0x2100") && ops.count("0x2000");
    }, 120s)) << "the device neither answered the poll nor polled";

    // The player's output, forwarded by the recorder to the peer.
    auto r = c->Put("/vx/v1/player/pl/5/play");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(vxtest::waitFor([&] { return peers::cuelistState(*c) == "idle"; }, 60s)) << peers::cuelistState(*c);
    EXPECT_TRUE(vxtest::waitFor([] {
        return decoded("ip.src==10.66.0.1 && artnet.header.opcode==0x5000", "-e frame.number").size() >= 10;
    }, 60s));
    server.stop();
    ::close(controller);
    ASSERT_TRUE(capture.stop()) << "dumpcap did not end the capture";

    // Every UDP packet from the device is Art-Net the dissector reads whole.
    const std::vector<std::string> sent =
        decoded("ip.src==10.66.0.1 && udp", "-e frame.number -e artnet.header.opcode -e _ws.col.Info");
    ASSERT_FALSE(sent.empty());
    for (const std::string &l : sent) {
        std::istringstream f(l);
        std::string number, op;
        f >> number >> op;
        EXPECT_EQ(op.rfind("0x", 0), 0u) << "not decoded as Art-Net: " << l;
    }
    const std::set<std::string> ops = deviceOpCodes();
    for (const char *op : {"0x2000", "0x2100", "0x5000"}) EXPECT_EQ(ops.count(op), 1u) << op;
    EXPECT_EQ(decoded(std::string("ip.src==10.66.0.1 && (") + kMarked + ")",
                      "-e frame.number -e artnet.header.opcode -e _ws.expert.message"),
              std::vector<std::string>{});
    // The forwarded output, as the dissector reads it: the cue's frames in order,
    // universe 0, each with the cue's Length.
    std::vector<std::string> expected;
    for (const Frame &f : cue) expected.push_back("0\t" + std::to_string(f.values.size()));
    EXPECT_EQ(decoded("ip.src==10.66.0.1 && artnet.header.opcode==0x5000",
                      "-e artnet.output.universe -e artnet.output.length"),
              expected);
    // The spacing on the wire (the capture's receive times in the peer namespace)
    // against the cue's 30 ms, pair by pair, so that a stall of the loaded machine
    // cannot decide it: some two frames 90 ms apart on the cue must have kept it (a
    // player that does not wait puts every pair at no distance, one at double speed
    // half as far, one at half speed twice as far).
    std::vector<double> arrival, due;
    for (const std::string &t : decoded("ip.src==10.66.0.1 && artnet.header.opcode==0x5000", "-e frame.time_relative")) {
        due.push_back(30.0 * static_cast<double>(arrival.size()));
        arrival.push_back(std::stod(t) * 1000);
    }
    ASSERT_EQ(arrival.size(), cue.size());
    std::string seen;
    for (std::size_t k = 1; k < arrival.size(); ++k) seen += " " + std::to_string(static_cast<int>(arrival[k] - arrival[k - 1]));
    const testsupport::Spacing spacing = testsupport::spacing(arrival, due, 90);
    EXPECT_GT(spacing.kept(), 0u) << "no two frames kept the cue's spacing; median ratio " << spacing.median()
                                  << "; gaps (ms):" << seen;
    // The peer's cut-short reply is marked.
    EXPECT_EQ(decoded(std::string("ip.src==10.66.0.2 && artnet.header.opcode==0x2100 && (") + kMarked + ")",
                      "-e frame.number")
                  .size(),
              1u);
}

} // namespace
