// Deleting what is in use: a cuelist that plays stops first, as its stop route
// would, and a recording into a file that the delete removes ends first.
// Afterwards nothing of the deleted cuelist plays or records: the node falls
// quiet, the status holds no such cuelist, a new cuelist of the same id plays
// its own cue, and the latest recording names no removed file.

#include "faults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace vxtest;
using namespace std::chrono_literals;
using faults::kData;

namespace {

// A cue file of `count` frames of universe 0 whose slot 1 is `marker`, 25 ms apart.
void writeMarkedCue(const std::string &path, int count, uint8_t marker) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        if (k) {
            out.append("Art-Net\0\xFE\x00", 10);
            const uint64_t spacing = 25'000'000;
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(spacing >> (8 * i)));
        }
        const st::Bytes p = st::art_dmx(0, {marker, static_cast<uint8_t>(k)}, static_cast<uint8_t>(k % 255 + 1));
        out.append(reinterpret_cast<const char *>(p.data()), p.size());
    }
    writeFile(path, out);
}

std::string effect(int id, const std::string &path) {
    return R"({"Id":)" + std::to_string(id) + R"(,"path":")" + path +
           R"(","name":"c","fps":-1,"outputs":["*:10.66.0.2:6454"],"universes":[{"id":0,"zone":-1}]})";
}

class DeleteInUse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system(("rm -rf " + kData + "/playlists " + kData + "/effects " + kData + "/zones").c_str()), 0);
        writeFile(kData + "/playlists/playlists.json", R"([{"Id":5,"Name":"show","Loop":true}])");
        writeMarkedCue(kData + "/effects/5/old", 40, 11);
        writeFile(kData + "/playlists/5.json", "[" + effect(1, "effects/5/old") + "]");
        writeFile(kData + "/zones/zones.json", "[]");
        writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
        c = server.client();
    }
    void TearDown() override {
        if (c) c->Put("/vx/v1/grabber/stop");
        server.stop();
    }

    int status(const httplib::Result &r) { return r ? r->status : -1; }
    std::string body(const std::string &path) {
        auto r = c->Get(("/vx/v1" + path).c_str());
        return r ? r->body : "no reply";
    }
    // Frames of universe 0 at the node whose slot 1 is `marker`: `count` of
    // them come within the deadline.
    bool framesOf(uint8_t marker, std::size_t count = 5) {
        std::size_t seen = 0;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (seen < count && std::chrono::steady_clock::now() < end)
            for (const auto &f : node.receive(1, 1s))
                if (f.data.size() > 18 && f.data[14] == 0 && f.data[15] == 0 && f.data[18] == marker) ++seen;
        return seen >= count;
    }
    // No frame reaches the node for a second, within a generous deadline.
    bool nodeFallsQuiet() {
        return waitFor([&] { return node.receive(1, 1s).empty(); }, 20s);
    }

    ServerProcess server;
    std::unique_ptr<httplib::Client> c;
    faults::Node node;
};

TEST_F(DeleteInUse, DeletingAPlayingCuelistStopsItFirst) {
    ASSERT_EQ(status(c->Put("/vx/v1/player/pl/5/play")), 200);
    ASSERT_TRUE(framesOf(11));
    EXPECT_EQ(status(c->Delete("/vx/v1/pl/5")), 200);
    EXPECT_TRUE(nodeFallsQuiet()) << "the deleted cuelist goes on playing";
    const std::string st = body("/player/status");
    EXPECT_NE(st.find("\"state\":\"stop\""), std::string::npos) << st;
    EXPECT_EQ(st.find("\"id\":5"), std::string::npos) << st;
    // A zone change is not refused for a cuelist that plays no more.
    EXPECT_EQ(status(c->Post("/vx/v1/zones/add", R"({"id":3,"name":"Front","priority":1,"channels":[1]})", "application/json")), 200);

    // A new cuelist of the same id plays its own cue.
    ASSERT_EQ(status(c->Post("/vx/v1/playlists", R"([{"Id":5,"Name":"again","Loop":true}])", "application/json")), 200);
    writeMarkedCue(kData + "/effects/5/new", 40, 22);
    ASSERT_EQ(status(c->Post("/vx/v1/pl/5", "[" + effect(1, "effects/5/new") + "]", "application/json")), 200);
    node.drain();
    ASSERT_EQ(status(c->Put("/vx/v1/player/pl/5/play")), 200);
    EXPECT_TRUE(framesOf(22)) << "the new cuelist's own cue";
    EXPECT_EQ(status(c->Put("/vx/v1/player/pl/5/stop")), 200);
}

TEST_F(DeleteInUse, DeletingWhatIsRecordedIntoEndsTheRecordingFirst) {
    struct Case {
        const char *what;
        std::string take;     // the recording's file, relative to the data directory
        std::string effects;  // cuelist 5's effects while it records
        const char *deletion; // the route that removes the file
        bool cuelistStays;
    };
    const Case cases[] = {
        {"the cuelist", "effects/5/take", "[" + effect(1, "effects/5/old") + "]", "/vx/v1/pl/5", false},
        {"the item", "effects/5/take",
         "[" + effect(1, "effects/5/old") + "," + effect(9, "effects/5/take") + "]", "/vx/v1/pl/5/9", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("deleting ") + k.what);
        ASSERT_EQ(status(c->Post("/vx/v1/playlists", R"([{"Id":5,"Name":"show","Loop":true}])", "application/json")),
                  200);
        writeMarkedCue(kData + "/effects/5/old", 40, 11);
        ASSERT_EQ(status(c->Put("/vx/v1/grabber/pl/5/start/take")), 200);
        ASSERT_EQ(status(c->Post("/vx/v1/pl/5", k.effects, "application/json")), 200);
        ASSERT_EQ(body("/grabber/status").find("\"off\""), std::string::npos) << body("/grabber/status");

        EXPECT_EQ(status(c->Delete(k.deletion)), 200);
        EXPECT_NE(body("/grabber/status").find("\"off\""), std::string::npos)
            << "the recording goes on into a removed file: " << body("/grabber/status");
        EXPECT_FALSE(fileExists(kData + "/" + k.take));
        const std::string latest = body("/grabber/latest");
        EXPECT_EQ(latest.find(k.take), std::string::npos) << latest;
        EXPECT_EQ(status(c->Get("/vx/v1/pl/5")), k.cuelistStays ? 200 : 404);
    }
}

} // namespace
