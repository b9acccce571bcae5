// A show larger than the player may hold, with the real server, recorder and
// player in the sandbox: the player is started by the bus with a memory limit
// in its environment; the play of the large show is answered 500, its status
// stays "idle", the player's log names it with the needed and the available
// bytes, and not one frame of it reaches the peer. A show that fits plays
// whole.

#include "server_fixture.h"
#include "support/full_frames_cue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

using namespace vxtest;

namespace {

const std::string kData = "/opt/vomira/data";
constexpr long kLimit = 1000000;   // bytes the player may use
constexpr int kLargeFrames = 4000; // about 2.2 MB of full universes
constexpr int kSmallFrames = 40;   // about 22 KB

std::string effects(const std::string &path) {
    return "[{\"Id\":1,\"path\":\"" + path + "\",\"fps\":-1,\"outputs\":[\"*:10.66.0.2:6454\"],"
           "\"universes\":[{\"id\":0,\"zone\":-1}]}]";
}

// The peer's capture of ArtDmx on 10.66.0.2:6454: started before the play,
// ended after `count` packets or `timeoutMs`.
class Capture {
public:
    Capture(int count, int timeoutMs) {
        const std::string cmd = std::string("sandbox-peer ") + ROAD_PEER + " capture " + kPcap + " " +
                                std::to_string(count) + " " + std::to_string(timeoutMs);
        f_ = ::popen(cmd.c_str(), "r");
        char line[64] = {};
        ready_ = f_ && std::fgets(line, sizeof line, f_) && std::strncmp(line, "ready", 5) == 0;
    }
    ~Capture() {
        if (f_) ::pclose(f_);
    }
    bool ready() const { return ready_; }
    // The ArtDmx packets captured, once the capture has ended.
    std::vector<std::string> packets() {
        if (f_) ::pclose(f_);
        f_ = nullptr;
        std::vector<std::string> out;
        const std::string bytes = readFile(kPcap);
        for (std::size_t at = 24; at + 16 <= bytes.size();) {
            std::uint32_t len = 0;
            std::memcpy(&len, bytes.data() + at + 8, 4);
            if (at + 16 + len > bytes.size() || len < 28) break;
            out.push_back(bytes.substr(at + 16 + 28, len - 28)); // past IPv4 and UDP
            at += 16 + len;
        }
        return out;
    }

private:
    static constexpr const char *kPcap = "/sandbox/tmp/large-show.pcap";
    FILE *f_ = nullptr;
    bool ready_ = false;
};

TEST(LargeShow, AShowThePlayerCannotHoldIsRefusedAndOneThatFitsPlaysWhole) {
    // The bus starts the player with this in its environment.
    ASSERT_EQ(std::system(("dbus-update-activation-environment FRAMECAST_MEMORY_LIMIT=" + std::to_string(kLimit)).c_str()), 0);
    ::mkdir((kData + "/effects/1").c_str(), 0755);
    ::mkdir((kData + "/effects/2").c_str(), 0755);
    writeFile(kData + "/effects/1/large", testsupport::fullFramesCue(kLargeFrames));
    writeFile(kData + "/effects/2/small", testsupport::fullFramesCue(kSmallFrames));
    writeFile(kData + "/playlists/playlists.json",
              R"([{"Id":1,"Name":"large","Loop":false,"Unique":false},{"Id":2,"Name":"small","Loop":false,"Unique":false}])");
    writeFile(kData + "/playlists/1.json", effects("effects/1/large"));
    writeFile(kData + "/playlists/2.json", effects("effects/2/small"));
    writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");

    ServerProcess server;
    ASSERT_TRUE(server.start());
    auto c = server.client();
    const std::size_t logged = syslogText().size();

    {
        Capture peer(1, 2000);
        ASSERT_TRUE(peer.ready());
        auto r = c->Put("/vx/v1/player/pl/1/play");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, R"({"Code":500,"Message":"Failed to play playlist"})");
        EXPECT_TRUE(peer.packets().empty()) << "a frame of the refused show reached the peer";
    }
    const std::string line = "[Repeater::load_playlist] Cuelist does not fit in memory (playlist_id:1, needed:";
    ASSERT_TRUE(waitFor([&] { return syslogText().find(line, logged) != std::string::npos; }))
        << syslogText().substr(logged);
    const std::string log = syslogText().substr(logged);
    const std::size_t at = log.find(line) + line.size();
    const long long needed = std::atoll(log.c_str() + at);
    EXPECT_GE(needed, static_cast<long long>(testsupport::fullFramesCue(kLargeFrames).size()));
    EXPECT_NE(log.find(", available:" + std::to_string(kLimit) + ")", at), std::string::npos) << log;
    auto status = c->Get("/vx/v1/player/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find(R"("state":"stop")"), std::string::npos) << status->body;
    EXPECT_NE(status->body.find(R"({"brightness":100,"id":1,"speedBoost":0,"status":"idle"})"), std::string::npos)
        << status->body;
    EXPECT_NE(readFile(kData + "/playlists/playlists.json").find(R"("Id":1,"Name":"large","Items":1,)"
                                                                  R"("Icon":"undefined.png","Loop":false,"Status":"idle")"),
              std::string::npos);

    // The small show fits and plays every frame, in order.
    Capture peer(kSmallFrames, 20000);
    ASSERT_TRUE(peer.ready());
    auto r = c->Put("/vx/v1/player/pl/2/play");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const auto got = peer.packets();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kSmallFrames));
    for (int f = 0; f < kSmallFrames; ++f) {
        ASSERT_GE(got[static_cast<std::size_t>(f)].size(), 19u);
        EXPECT_EQ(static_cast<unsigned char>(got[static_cast<std::size_t>(f)][18]), f % 250 + 1) << f;
    }
}

} // namespace
