// kill -9 of the recorder. Without any call from outside, the server starts
// it again within seconds and gives it what start-up gave it: the show goes
// on reaching a manual node by unicast, DMX control channels trigger again,
// the device answers ArtPoll, node polling finds a node on the peer side, a recording that ran has ended
// with the file the server started as the latest one, and a recorder that
// dies again at once waits a longer pause each time.

#include "restart_device.h"
#include "sandbox_test.h"

#include <gtest/gtest.h>

using namespace restart;

namespace {

constexpr const char *kRecorder = "com.vomiraserver.Streamtap";

class RecorderRestart : public RestartDevice {
protected:
    // The recorder that the server started again (after a pause: called
    // right after the kill) owns its name and has been set up.
    bool backAndSetUp(pid_t old)
    {
        const std::size_t setUps = occurrences("[ServiceKeeper] com.vomiraserver.Streamtap runs again") + 1;
        return runsAgain("streamtap", old) &&
               vxtest::waitFor([] { return sandbox_test::name_has_owner(kRecorder); }, 30s) &&
               vxtest::waitFor([&] { return occurrences("[ServiceKeeper] com.vomiraserver.Streamtap runs again") >= setUps; },
                               30s);
    }
    static std::size_t occurrences(const std::string &text)
    {
        const std::string log = vxtest::syslogText();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // The node answers the device's next ArtPoll with its ArtPollReply.
    bool answerPoll(std::chrono::milliseconds deadline = 30s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            st::Bytes p;
            if (!st::receive(node, p, 200)) continue;
            if (p.size() < 14 || p[8] != 0x00 || p[9] != 0x20) continue;
            st::ReplyFields f;
            f.short_name = "peer";
            f.long_name = "peer node";
            const std::uint8_t ip[4] = {10, 66, 0, 2};
            std::copy(ip, ip + 4, f.ip);
            st::send_to(node, st::art_poll_reply(f), "10.66.0.1", 6454);
            return true;
        }
        return false;
    }
};

TEST_F(RecorderRestart, ShowTriggersPollingAndManualNodesComeBackWithoutACall)
{
    boot();
    recordShow({5, 6});
    // The show reaches the node only as a manual node by unicast.
    ASSERT_EQ(put("/nodes/unicast-enabled/true"), 200);
    ASSERT_EQ(post("/nodes/manual/add",
                   R"({"id":1,"shortName":"node","longName":"peer node","universe":0,"ip":"10.66.0.2","port":6454})"),
              200);
    ASSERT_EQ(setEffects(5, "[]", -1), 200);
    ASSERT_EQ(setEffects(6, "[]", -1), 200);
    ASSERT_EQ(put("/triggering/dmx/universe/1"), 200);
    ASSERT_EQ(put("/triggering/dmx/action/1,2,-1"), 200);
    ASSERT_EQ(put("/player/pl/5/play"), 200);
    ASSERT_TRUE(nodeReceivesShow()) << "before the kill";

    const pid_t old = kill9("streamtap");
    ASSERT_GT(old, 0);
    // No call to the server until the recorder is back.
    ASSERT_TRUE(backAndSetUp(old)) << vxtest::syslogText();
    drainNode();
    EXPECT_TRUE(nodeReceivesShow(5, 30s)) << "the player's frames are not forwarded to the manual node";
    EXPECT_EQ(status(5), "play");

    // The DMX control universe plays cuelist 6 again.
    ASSERT_EQ(put("/player/pl/5/stop"), 200);
    for (int i = 0; i < 10 && status(6) != "play"; ++i) {
        const std::uint8_t key = 1, id = 6;
        st::send_to(console, st::art_dmx(0, {key, id}), "10.66.0.1", 6454);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(becomes(6, "play")) << status(6);

    // The device answers a controller's ArtPoll again.
    EXPECT_TRUE(st::synced_with_recorder(console, "10.66.0.1")) << "no ArtPollReply from the new recorder";
    // Node polling runs: the node answers a poll and is detected.
    ASSERT_TRUE(answerPoll()) << "no ArtPoll from the new recorder";
    EXPECT_TRUE(vxtest::waitFor(
        [&] { return get("/nodes/retrieve-detected-nodes").find("10.66.0.2") != std::string::npos; }, 15s))
        << get("/nodes/retrieve-detected-nodes");
}

TEST_F(RecorderRestart, ManualNodeRemovedWhileTheRecorderWasAwayGetsNoMoreFrames)
{
    boot();
    recordShow({5});
    ASSERT_EQ(put("/nodes/unicast-enabled/true"), 200);
    ASSERT_EQ(post("/nodes/manual/add",
                   R"({"id":1,"shortName":"node","longName":"peer node","universe":0,"ip":"10.66.0.2","port":6454})"),
              200);
    ASSERT_EQ(setEffects(5, "[]", -1), 200);
    ASSERT_EQ(put("/player/pl/5/play"), 200);
    ASSERT_TRUE(nodeReceivesShow()) << "before the kill";

    const pid_t old = kill9("streamtap");
    ASSERT_GT(old, 0);
    ASSERT_TRUE(vxtest::waitFor([] { return !sandbox_test::name_has_owner(kRecorder); }, 10s));
    // The recorder the call meets knows nothing of the node.
    auto r = http->Delete("/vx/v1/nodes/manual/remove/1");
    ASSERT_TRUE(r);
    ASSERT_TRUE(backAndSetUp(old)) << vxtest::syslogText();
    EXPECT_EQ(get("/nodes/manual/list"), "[]");
    // The player forgot the nodes of the recorder that left; the new one
    // announced none.
    EXPECT_TRUE(nodeFallsQuiet()) << "the removed node still gets frames";
    EXPECT_EQ(status(5), "play");
}

TEST_F(RecorderRestart, RecordingThatRanHasEndedWithTheFileTheServerStarted)
{
    boot();
    recordShow({5});
    ASSERT_EQ(put("/grabber/pl/5/start/live"), 200);
    for (int i = 0; i < 20; ++i) {
        st::send_to(console, st::art_dmx(3, {static_cast<std::uint8_t>(i + 1), 7}), "10.66.0.1", 6454);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(st::synced_with_recorder(console, "10.66.0.1"));
    ASSERT_EQ(get("/grabber/status"), "{ \"status\": \"run\" }");

    const pid_t old = kill9("streamtap");
    ASSERT_GT(old, 0);
    ASSERT_TRUE(backAndSetUp(old)) << vxtest::syslogText();
    EXPECT_EQ(get("/grabber/status"), "{ \"status\": \"off\" }");
    const std::string latest = get("/grabber/latest");
    EXPECT_NE(latest.find("\"filename\": \"/opt/vomira/data/effects/5/live\""), std::string::npos) << latest;
    EXPECT_NE(latest.find("\"empty\": false"), std::string::npos) << latest;
    EXPECT_NE(latest.find("\"universes\": [3]"), std::string::npos) << latest;
}

TEST_F(RecorderRestart, RecorderThatDiesAgainAtOnceWaitsLongerEachTime)
{
    boot();
    pid_t last = testsupport::onlyPidOf("streamtap");
    ASSERT_GT(last, 0);
    const std::size_t from = vxtest::syslogText().size();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_GT(kill9("streamtap"), 0);
        ASSERT_TRUE(backAndSetUp(last)) << "death " << i << "\n" << vxtest::syslogText();
        last = testsupport::onlyPidOf("streamtap");
    }
    // The pauses grow, in this order.
    const std::string log = vxtest::syslogText();
    std::size_t at = from;
    for (const char *pause : {"starting it again in 1000 ms (attempt 1)", "starting it again in 2000 ms (attempt 2)",
                              "starting it again in 4000 ms (attempt 3)"}) {
        at = log.find(pause, at);
        EXPECT_NE(at, std::string::npos) << "no line with " << pause << " after the one before\n" << log;
        if (at == std::string::npos) break;
    }
}

} // namespace
