// Nodes switched off: a show plays to a live node, to the broadcast address and
// to unicast addresses on the node's subnet where no host answers. Every frame
// still reaches the live node and the broadcast address, and the device still
// answers every poll, however many of those addresses wait for ARP.

#include "field_network.h"

#include <cstdlib>
#include <map>
#include <thread>

using namespace fieldnet;

namespace {

struct DeadCase {
    const char *name;
    int dead;
    int universes;
};

class DeadNodes : public FieldDevice<::testing::TestWithParam<DeadCase>> {};

// Frame numbers missing between the first and the last one received, per universe.
std::string gaps(const std::vector<Bytes> &datagrams, int universes, int *received) {
    std::map<int, std::set<int>> frames;
    for (const Bytes &p : datagrams) {
        const int k = showFrame(p);
        if (k >= 0) frames[p[14]].insert(k);
    }
    std::string out;
    *received = 0;
    for (int u = 0; u < universes; ++u) {
        const auto &f = frames[u];
        *received += static_cast<int>(f.size());
        if (f.empty()) {
            out += "universe " + std::to_string(u) + ": nothing; ";
            continue;
        }
        const int missing = *f.rbegin() - *f.begin() + 1 - static_cast<int>(f.size());
        if (missing) out += "universe " + std::to_string(u) + ": " + std::to_string(missing) + " missing; ";
    }
    return out;
}

// The sandbox's user namespace cannot force the send queue past the host's cap;
// on the device the recorder can. Below what this case's ARP queues need (each at
// the kernel's per-neighbour bound, beside the live output) the case cannot run here.
bool sendQueueCapTooLow(int dead, std::string *why) {
    const long cap = std::atol(vxtest::readFile("/proc/sys/net/core/wmem_max").c_str());
    const long arp = std::atol(vxtest::readFile("/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes").c_str());
    if (cap <= 0 || arp <= 0) return false;
    const long need = dead * arp + (1L << 20);
    *why = "net.core.wmem_max " + std::to_string(cap) + " lets the sandbox hold " + std::to_string(2 * cap) +
           " bytes, below the " + std::to_string(need) + " this case needs";
    return 2 * cap < need;
}

TEST_P(DeadNodes, LiveNodeAndBroadcastGetEveryFrame) {
    const DeadCase c = GetParam();
    std::string why;
    if (sendQueueCapTooLow(c.dead, &why)) GTEST_SKIP() << why;
    std::vector<int> universes;
    for (int u = 0; u < c.universes; ++u) universes.push_back(u);
    std::vector<std::string> outputs = {"10.66.0.2:6454", "10.66.0.255:6454"};
    for (int i = 0; i < c.dead; ++i) outputs.push_back("10.66.0." + std::to_string(100 + i) + ":6454");
    writeShow(2000, universes, outputs);

    ASSERT_TRUE(startServer()) << vxtest::readFile("/sandbox/server.stderr");
    const int node = st::peer_socket(6454, "10.66.0.2");
    const int broadcast = st::peer_socket(6454, "10.66.0.255");
    const int desk = st::peer_socket(0, "10.66.0.2");
    ASSERT_TRUE(put(*http, "/player/pl/5/play"));

    // The dead addresses' ARP queues fill within the first second; nodes that are
    // off stay off, so the queues stay full from then on.
    std::this_thread::sleep_for(4s);
    st::drain(node);
    st::drain(broadcast);
    std::vector<Bytes> atNode, atBroadcast;
    int polls = 0, answers = 0;
    const auto end = std::chrono::steady_clock::now() + 8s;
    auto nextPoll = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() >= nextPoll) {
            st::send_to(desk, st::art_poll(), "10.66.0.1", 6454);
            ++polls;
            nextPoll += 500ms;
        }
        pollfd fds[3] = {{node, POLLIN, 0}, {broadcast, POLLIN, 0}, {desk, POLLIN, 0}};
        if (::poll(fds, 3, 20) <= 0) continue;
        Bytes p;
        if ((fds[0].revents & POLLIN) && st::receive(node, p, 0)) atNode.push_back(p);
        if ((fds[1].revents & POLLIN) && st::receive(broadcast, p, 0)) atBroadcast.push_back(p);
        if ((fds[2].revents & POLLIN) && st::receive(desk, p, 0) && p.size() == 239 && p[9] == 0x21) ++answers;
    }
    // The answers to the last poll may still be on their way.
    Bytes p;
    while (answers < polls && st::receive(desk, p, 2000))
        if (p.size() == 239 && p[9] == 0x21) ++answers;

    // The device holds the unreachable nodes' ARP queues in its send queue: beyond
    // the system's cap that takes the right to raise it (the recorder logs it).
    const std::string limit = "; the send queue's cap (net.core.wmem_max) is " +
                              vxtest::readFile("/proc/sys/net/core/wmem_max");
    int nodeFrames = 0, broadcastFrames = 0;
    EXPECT_EQ(gaps(atNode, c.universes, &nodeFrames), "") << nodeFrames << " frames at the live node" << limit;
    EXPECT_EQ(gaps(atBroadcast, c.universes, &broadcastFrames), "") << broadcastFrames << " frames at the broadcast address";
    EXPECT_EQ(answers, polls);
    EXPECT_TRUE(put(*http, "/player/pl/5/stop"));

    ::close(node);
    ::close(broadcast);
    ::close(desk);
}

INSTANTIATE_TEST_SUITE_P(Field, DeadNodes,
                         ::testing::Values(DeadCase{"TwoDeadFourUniverses", 2, 4}, DeadCase{"ThirtyTwoDeadOneUniverse", 32, 1}),
                         [](const ::testing::TestParamInfo<DeadCase> &i) { return std::string(i.param.name); });

} // namespace
