// kill -9 of the server in the middle of a play or a stop, with the player
// left running: once the server has started again, the node receives the
// show exactly when the status says the cuelist plays.

#include "restart_device.h"

#include <gtest/gtest.h>

#include <thread>

using namespace restart;

namespace {

const std::string kData = "/opt/vomira/data";
const std::string kMark = "/tmp/server-gate-held";

struct KillPoint {
    const char *name;
    const char *before; // route answered before the kill, or none
    const char *cut;    // route the kill cuts at its write of the list file, or none (killed after `before`)
    const char *status; // of the cuelist after the restart
};

class ServerRestart : public RestartDevice, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ServerRestart, NodeReceivesTheShowExactlyWhenTheStatusSaysPlay)
{
    const KillPoint &k = GetParam();
    boot();
    recordShow({5});

    // Started again with the gate on the list file's rename: the start-up
    // rewrites the list once (it is not in the form the server writes), each
    // route before the cut once more.
    server.stop();
    const std::string list = kData + "/playlists/playlists.json";
    vxtest::writeFile(list, vxtest::readFile(list) + "\n");
    ::unlink(kMark.c_str());
    vxtest::ServerProcess::Options gated;
    gated.env = {"LD_PRELOAD=" + vxtest::buildDir() + "/tests/libfile_gate.so", "FILE_GATE_OP=rename",
                 "FILE_GATE_MATCH=/playlists/playlists.json",
                 "FILE_GATE_AFTER=" + std::to_string(k.before ? 2 : 1), "FILE_GATE_MARK=" + kMark};
    ASSERT_TRUE(server.start(k.cut ? gated : vxtest::ServerProcess::Options{})) << vxtest::readFile("/sandbox/server.stderr");
    http = server.client();
    if (k.before) {
        ASSERT_EQ(put(k.before), 200);
        ASSERT_TRUE(nodeReceivesShow());
    }
    std::thread cut;
    if (k.cut) {
        cut = std::thread([&] { (void)server.client()->Put((std::string("/vx/v1") + k.cut).c_str()); });
        EXPECT_TRUE(vxtest::waitFor([] { return vxtest::fileExists(kMark); }, 30s)) << vxtest::syslogText();
    }
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    server.stop(); // reaps it
    if (cut.joinable()) cut.join();

    // The device starts its server again; the player has gone on running.
    ASSERT_TRUE(server.start()) << vxtest::readFile("/sandbox/server.stderr");
    http = server.client();
    ASSERT_EQ(status(5), k.status);
    drainNode();
    if (std::string(k.status) == "play")
        EXPECT_TRUE(nodeReceivesShow()) << vxtest::syslogText();
    else
        EXPECT_TRUE(nodeFallsQuiet()) << "the player plays a cuelist the status shows idle";
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, ServerRestart,
    ::testing::Values(KillPoint{"PlayBeforeItsStatusIsStored", nullptr, "/player/pl/5/play", "idle"},
                      KillPoint{"PlayAfterItsStatusIsStored", "/player/pl/5/play", nullptr, "play"},
                      KillPoint{"StopBeforeItsStatusIsStored", "/player/pl/5/play", "/player/pl/5/stop", "play"}),
    [](const ::testing::TestParamInfo<KillPoint> &i) { return std::string(i.param.name); });

} // namespace
