// The four trigger sources reach playback with the real recorder, player and
// input services: the server records a peer's stream into cuelist 5, then an
// ArtTrigger from the peer plays it (its frames reach the peer) and stops it,
// a MIDI note-on toggles it, a GPIO press toggles the cuelist the trigger map
// gives its pin, and a DMX control channel held at one level plays it once.

#include "device_inputs.h"
#include "server_fixture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace vxtest;
using namespace std::chrono_literals;
using capturetest::buildGpio;

namespace {

const std::string kData = "/opt/vomira/data";

std::string runPeer(const std::vector<std::string> &args, int &exitCode) {
    return vxtest::runInPeer(ROAD_PEER, args, exitCode);
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        buildGpio();
        ::mkdir((kData + "/cfg").c_str(), 0755);
        writeFile(kData + "/playlists/playlists.json", R"([{"Id":5,"Name":"show","Loop":true}])");
        writeFile(kData + "/playlists/5.json",
                  R"([{"Id":1,"path":"effects/5/cue","name":"cue","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                  R"("universes":[{"id":0,"zone":-1}]}])");
        writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
        // Pin 8 toggles cuelist 5.
        writeFile(kData + "/cfg/triggering.json", R"({"gpio":{"8":5,"9":0},"midi":{},"artnet":{}})");
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
        c = server.client();
        peer = st::peer_socket(0);
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
        server.stop();
    }
    std::string state() {
        auto r = c->Get("/vx/v1/player/status");
        if (!r) return "no reply";
        for (const char *s : {"play", "idle", "pause"})
            if (r->body.find("\"id\":5,\"speedBoost\":0,\"status\":\"" + std::string(s) + "\"") != std::string::npos)
                return s;
        return r->body;
    }
    bool becomes(const std::string &s) { return waitFor([&] { return state() == s; }, 10s); }
    void trigger(int key, int subkey) { st::send_to(peer, st::art_trigger(key, subkey), "10.66.0.1", 6454); }

    ServerProcess server;
    std::unique_ptr<httplib::Client> c;
    int peer = -1;
};

TEST_F(Playback, EveryTriggerSourceReachesTheCuelist) {
    // Record the cue through the server.
    auto r = c->Put("/vx/v1/grabber/pl/5/start/cue");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    for (int i = 0; i < 20; ++i) {
        st::send_to(peer, st::art_dmx(0, {static_cast<uint8_t>(10 + i), 99}, static_cast<uint8_t>(i + 1)), "10.66.0.1",
                    6454);
        std::this_thread::sleep_for(20ms);
    }
    // A stop ends the recording between two datagrams the recorder has handled.
    ASSERT_TRUE(st::synced_with_recorder(peer, "10.66.0.1")) << "the recorder did not answer a poll";
    r = c->Put("/vx/v1/grabber/stop");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_GT(readFile(kData + "/effects/5/cue").size(), 20u * 20u);
    ASSERT_EQ(state(), "idle");

    // ArtTrigger 1 plays: the cue's frames reach the peer's Art-Net port.
    const std::string pcap = "/sandbox/tmp/capture-playback.pcap";
    int captureRc = -1;
    std::thread capture([&] { runPeer({"capture", pcap, "5", "15000"}, captureRc); });
    ASSERT_TRUE(waitFor([&] { return fileExists(pcap); }));
    std::this_thread::sleep_for(100ms);
    trigger(1, 5);
    EXPECT_TRUE(becomes("play")) << state();
    capture.join();
    EXPECT_EQ(captureRc, 0) << "the peer did not receive the played frames";
    trigger(2, 5);
    EXPECT_TRUE(becomes("idle")) << state();
    trigger(9, 5); // other keys do nothing
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(state(), "idle");

    // A MIDI note-on toggles the cuelist of its note number.
    int midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(midi, 0);
    const unsigned char note[] = {0x90, 5, 100};
    ASSERT_EQ(::write(midi, note, sizeof note), 3);
    EXPECT_TRUE(becomes("play")) << state();
    ASSERT_EQ(::write(midi, note, sizeof note), 3);
    EXPECT_TRUE(becomes("idle")) << state();
    ::close(midi);

    // A GPIO press (and release) toggles the cuelist of its pin.
    ASSERT_TRUE(testsupport::pressFakeButton(8));
    EXPECT_TRUE(becomes("play")) << state();
    ASSERT_TRUE(testsupport::pressFakeButton(8));
    EXPECT_TRUE(becomes("idle")) << state();

    // A DMX control channel held at one level: key 1, value 5 on control
    // universe 1 (Art-Net universe 0) plays cuelist 5 once. Stopped through the
    // API while the level is still held, it stays stopped.
    ASSERT_EQ(c->Put("/vx/v1/triggering/dmx/universe/1")->status, 200);
    ASSERT_EQ(c->Put("/vx/v1/triggering/dmx/action/1,2,-1")->status, 200);
    std::atomic<bool> holding{true};
    std::thread held([&] {
        for (int i = 0; holding && i < 400; ++i) {
            st::send_to(peer, st::art_dmx(0, {1, 5}, static_cast<uint8_t>(i + 1)), "10.66.0.1", 6454);
            std::this_thread::sleep_for(25ms);
        }
    });
    EXPECT_TRUE(becomes("play")) << state();
    r = c->Put("/vx/v1/player/pl/5/stop");
    EXPECT_TRUE(r && r->status == 200);
    EXPECT_TRUE(becomes("idle")) << state();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(state(), "idle") << "the held level is one trigger, not one per packet";
    holding = false;
    held.join();
    ASSERT_EQ(c->Put("/vx/v1/triggering/dmx/universe/-1")->status, 200);
}

} // namespace
