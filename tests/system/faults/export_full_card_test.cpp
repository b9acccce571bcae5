// An export beside a recording on a small data partition (a tmpfs of 48 MiB in the
// sandbox's own mount namespace): the archive never takes the card space that the
// recording needs, so the recording goes on, and the download is the whole archive,
// also one larger than the free space.

#include "faults.h"

#include "util/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

using namespace vxtest;
using namespace std::chrono_literals;
using faults::kData;

namespace {

// Bytes that do not compress: the archive is as large as the files.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(gen());
    return s;
}

struct Case {
    const char *name;
    int files; // of 2 MiB each, in cuelist 2's cue directory
};

class ExportOnASmallCard : public ::testing::TestWithParam<Case> {};

TEST_P(ExportOnASmallCard, IsWholeOrFailsAndTheRecordingGoesOn) {
    const Case &k = GetParam();
    const std::string tmp = "/tmp/export-" + std::string(k.name);
    ASSERT_TRUE(vx::proc::run({"rm", "-rf", kData + "/effects/1", kData + "/effects/2", tmp}).ok());
    ASSERT_TRUE(vx::proc::run({"mkdir", "-p", tmp + "/out", kData + "/effects/2"}).ok());
    std::map<std::string, std::string> show;
    for (int i = 0; i < k.files; ++i) show["effects/2/take" + std::to_string(i)] = noise(2u << 20, 7u + i);
    for (const auto &f : show) writeFile(kData + "/" + f.first, f.second);
    const std::uint64_t freeBefore = faults::dataFreeBytes();
    ASSERT_LT(freeBefore, 48u << 20) << "the data directory is not the small partition";

    const std::size_t logFrom = syslogText().size();
    ServerProcess server;
    ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");
    auto c = server.client();
    c->set_read_timeout(120, 0);
    ASSERT_EQ(c->Post("/vx/v1/playlists", R"([{"Id":1,"Name":"take","Loop":false},{"Id":2,"Name":"show","Loop":false}])",
                      "application/json")->status,
              200);
    ASSERT_EQ(c->Put("/vx/v1/grabber/pl/1/start/live")->status, 200);
    ASSERT_EQ(faults::recorderStatus(*c), "on");

    // The console goes on sending while the export runs, and a little after it.
    const int fd = st::peer_socket(0);
    std::atomic<bool> exporting{true};
    int sent = 0;
    std::thread console([&] {
        while (exporting.load() && sent < 20000) {
            st::send_to(fd, faults::knownPacket(sent), "10.66.0.1", 6454);
            ++sent;
            std::this_thread::sleep_for(1ms);
        }
    });
    auto res = c->Get("/vx/v1/playlists/export");
    exporting = false;
    console.join();
    const int afterExport = sent;
    for (int i = 0; i < 200; ++i, ++sent) st::send_to(fd, faults::knownPacket(sent), "10.66.0.1", 6454);
    ASSERT_TRUE(st::synced_with_recorder(fd, "10.66.0.1"));
    ::close(fd);

    // The recording went on through the export and after it.
    EXPECT_EQ(syslogText().find("the free space left is the reserve kept for the settings files", logFrom),
              std::string::npos);
    EXPECT_EQ(faults::recorderStatus(*c), "run") << faults::dataFreeBytes() << " bytes free";
    const faults::CueFile recorded = faults::readCue(kData + "/effects/1/live");
    EXPECT_TRUE(recorded.wellFormed);
    EXPECT_EQ(recorded.packets.empty() ? -1 : faults::knownIndex(recorded.packets.back()), sent - 1)
        << afterExport << " sent before the export ended, " << recorded.packets.size() << " recorded";
    EXPECT_EQ(c->Put("/vx/v1/grabber/stop")->status, 200);

    // The download: the archive whole, every file of the show in it byte for byte.
    ASSERT_TRUE(res) << "the download failed: " << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    writeFile(tmp + "/cuelists.vx", res->body);
    ASSERT_TRUE(vx::proc::run({"tar", "-xzf", tmp + "/cuelists.vx", "-C", tmp + "/out"}).ok())
        << res->body.size() << " bytes received";
    for (const auto &f : show) EXPECT_TRUE(readFile(tmp + "/out/" + f.first) == f.second) << f.first;
    vx::proc::run({"rm", "-rf", tmp});
}

INSTANTIATE_TEST_SUITE_P(Stores, ExportOnASmallCard,
                         ::testing::Values(Case{"larger_than_the_free_space", 13}, Case{"held_whole", 1}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
