// A cable pulled, or a netmask that leaves the node off the subnet on a network
// without a gateway: every send of a show fails. The recorder and the player
// together write at most 120 lines a minute into the system log, and the
// failure is still reported.

#include "field_network.h"

#include <sstream>

using namespace fieldnet;

namespace {

struct OutageCase {
    const char *name;
    const char *device; // run on the device while the show plays
};

class SendFailureLog : public FieldDevice<::testing::TestWithParam<OutageCase>> {};

// Lines of the recorder and the player in the raw system log from byte `from` on.
std::vector<std::string> serviceLines(std::size_t from) {
    const std::string log = vxtest::readFile("/sandbox/syslog.log");
    std::vector<std::string> out;
    std::stringstream ss(log.size() > from ? log.substr(from) : "");
    std::string line;
    while (std::getline(ss, line))
        for (const char *tag : {"streamtap:", "streamtap[", "framecast:", "framecast["})
            if (line.find(tag) != std::string::npos) {
                out.push_back(line);
                break;
            }
    return out;
}

TEST_P(SendFailureLog, OutageWritesFewLinesAndReportsTheFailure) {
    const OutageCase c = GetParam();
    writeShow(2000, {0, 1}, {"10.66.0.2:6454"});
    ASSERT_TRUE(startServer()) << vxtest::readFile("/sandbox/server.stderr");
    const int node = st::peer_socket(6454, "10.66.0.2");
    ASSERT_TRUE(put(*http, "/player/pl/5/play"));
    Bytes p;
    ASSERT_TRUE(vxtest::waitFor([&] { return st::receive(node, p, 100) && showFrame(p) >= 0; }, 30s))
        << "the show does not reach the node";

    const std::size_t mark = vxtest::readFile("/sandbox/syslog.log").size();
    ASSERT_TRUE(sh(c.device)) << c.device;
    // 20 s of the outage: two universes at 40 fps are 1600 failed sends.
    std::this_thread::sleep_for(20s);
    const std::vector<std::string> lines = serviceLines(mark);

    std::string sample;
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) sample += lines[i] + "\n";
    EXPECT_LE(lines.size(), 40u) << "first lines:\n" << sample;
    bool reported = false;
    for (const std::string &l : lines) reported = reported || l.find("Failed to send datagram (ip:10.66.0.2, port:6454)") != std::string::npos;
    EXPECT_TRUE(reported) << "first lines:\n" << sample;
    ::close(node);
}

INSTANTIATE_TEST_SUITE_P(
    Field, SendFailureLog,
    ::testing::Values(OutageCase{"CablePulled", "ip link set eth0 down"},
                      OutageCase{"NodeOffTheSubnetWithoutGateway",
                                 "ip route del default && ip addr del 10.66.0.1/24 dev eth0 && "
                                 "ip addr add 10.66.0.1/32 dev eth0"}),
    [](const ::testing::TestParamInfo<OutageCase> &i) { return std::string(i.param.name); });

} // namespace
