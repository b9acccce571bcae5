// A recording fills the data partition (a tmpfs of 40 MiB in the sandbox's own mount
// namespace): it ends by itself with room left for the settings, so that the changes
// that write state files still succeed afterwards.

#include "faults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vxtest;
using namespace std::chrono_literals;
using faults::kData;

namespace {

void expectStatus(const httplib::Result &r, int want, const std::string &what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, want) << what << ": " << r->body;
}

TEST(FullCard, SettingsChangesSucceedAfterARecordingFilledThePartition) {
    ASSERT_LT(faults::dataFreeBytes(), 48u << 20) << "the data directory is not the small partition";
    ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    expectStatus(c->Post("/vx/v1/playlists", R"([{"Id":1,"Name":"show","Loop":false}])", "application/json"), 200,
                 "cuelist 1");
    expectStatus(c->Put("/vx/v1/grabber/pl/1/start/fill"), 200, "start");
    ASSERT_EQ(faults::recorderStatus(*c), "on");

    // The console streams full universes until the recorder ends the recording; 40 MiB
    // hold fewer than 80,000 of them.
    const int fd = st::peer_socket(0);
    int sent = 0;
    while (sent < 160000 && faults::recorderStatus(*c) != "off") {
        for (int i = 0; i < 500; ++i, ++sent)
            st::send_to(fd, st::art_dmx(sent % 4, st::Bytes(512, static_cast<uint8_t>(sent))), "10.66.0.1", 6454);
        ASSERT_TRUE(st::synced_with_recorder(fd, "10.66.0.1"));
    }
    ::close(fd);
    ASSERT_EQ(faults::recorderStatus(*c), "off") << sent << " datagrams sent, " << faults::dataFreeBytes() << " bytes free";
    const std::string cue = kData + "/effects/1/fill";
    const faults::CueFile recorded = faults::readCue(cue);
    EXPECT_TRUE(recorded.wellFormed && recorded.rest.empty());
    EXPECT_GT(recorded.packets.size(), 10000u);
    EXPECT_TRUE(syslogHas("Recording into " + cue + " ended: "));

    // The state files still find room: a zone, a cuelist's cues, a stop.
    expectStatus(c->Post("/vx/v1/zones/add", R"({"id":3,"name":"front","priority":2,"channels":[1,2,5,30]})",
                         "application/json"),
                 200, "zone add");
    expectStatus(c->Post("/vx/v1/pl/1",
                         R"([{"Id":1,"name":"fill","path":"effects/1/fill","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                         R"("universes":[{"id":0,"zone":3},{"id":1,"zone":-1}]}])",
                         "application/json"),
                 200, "cuelist post");
    expectStatus(c->Put("/vx/v1/grabber/stop"), 200, "stop");
    auto latest = c->Get("/vx/v1/grabber/latest");
    ASSERT_TRUE(latest);
    const nlohmann::json j = nlohmann::json::parse(latest->body, nullptr, false);
    EXPECT_EQ(j.value("filename", ""), cue) << latest->body;
    EXPECT_FALSE(j.value("empty", true));
    const nlohmann::json zones = nlohmann::json::parse(readFile(kData + "/zones/zones.json"), nullptr, false);
    EXPECT_TRUE(zones.is_array() && zones.size() == 1) << readFile(kData + "/zones/zones.json");
}

} // namespace
