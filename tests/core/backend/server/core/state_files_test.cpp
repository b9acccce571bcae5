// The real server in the device sandbox over state files that are not regular
// files (a FIFO, a directory, a device node, a dangling link): each is one that
// cannot be read, with its component's log line, and the server starts, listens
// and answers. A FIFO used to hold the start-up in open() for ever.

#include "not_a_file.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

using namespace vxtest;

namespace {

const std::string kData = "/opt/vomira/data";

struct StateFile {
    const char *rel;
    std::vector<const char *> lines; // logged when the file cannot be read
};

// The brand file and the cuelist list each decide whether the files after them
// are read at all, so they are planted on their own; the rest go together.
const std::vector<std::vector<StateFile>> kGroups = {
    {{"cfg/brand.json", {"[Modules::Load] Failed to load brand info data"}}},
    {{"playlists/playlists.json", {"[Playlists::Load] Can't read playlists/playlists.json: "}}},
    {
        {"cfg/frontend.json", {"Config::Load config not found, used default module name", "[startup] Config load failed: "}},
        {"cfg/status.json", {"[Status::Load] Status not found (err:"}},
        {"playlists/1.json", {"[Playlists::Load] Failed to reload playlist 1: "}},
        {"zones/zones.json", {"[Modules::LoadRecorderComponents] Failed to load zones (err:"}},
        {"cfg/control.json", {"[DmxTriggering::Load] Failed to read control file"}},
        {"cfg/triggering.json", {"[Modules::LoadRecorderComponents] Trigger mapping file not found: "}},
        {"cfg/nodes.json", {"[Nodes::Load] Failed to read nodes status file"}},
        {"cfg/grabber.json", {"Grabber::Load file not found"}},
        {"cfg/packages.json", {"[PackageManager::Load] Failed to read config file"}},
        {"cfg/network.json", {"[startup] Network interface file not found: "}},
    },
};

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override {
        server.stop();
        clean();
    }
    static void clean() {
        std::system(("rm -rf " + kData + "/cfg " + kData + "/playlists " + kData + "/zones").c_str());
        ::umask(022);
    }
    ServerProcess server;
};

TEST_F(StateFiles, ServerStartsOverStateFilesThatAreNotFiles) {
    for (const auto &group : kGroups) {
        const bool brand = std::string(group.front().rel) == "cfg/brand.json";
        for (const not_a_file::Case &k : not_a_file::kinds()) {
            SCOPED_TRACE(std::string(group.front().rel) + (group.size() > 1 ? " and the rest" : "") + " as " + k.name);
            clean();
            // A device with one cuelist, so that its cues file is read too.
            writeFile(kData + "/playlists/playlists.json", R"([{"Id":1,"Name":"one"}])");
            writeFile(kData + "/playlists/1.json", "[]");
            for (const StateFile &f : group) ASSERT_TRUE(not_a_file::plant(kData + "/" + f.rel, k.kind)) << f.rel;
            const std::size_t before = syslogText().size();

            const bool started = server.start();
            EXPECT_TRUE(started) << syslogText().substr(before);
            if (started) {
                for (const StateFile &f : group)
                    for (const char *line : f.lines)
                        EXPECT_TRUE(waitFor([&] { return syslogText().find(line, before) != std::string::npos; }))
                            << f.rel << ": " << line << "\n"
                            << syslogText().substr(before);
                auto c = server.client();
                auto grabber = c->Get("/vx/v1/grabber/status");
                ASSERT_TRUE(grabber);
                EXPECT_EQ(grabber->status, 200);
                // Without a brand file no module is loaded, so no player routes.
                auto player = c->Get("/vx/v1/player/status");
                ASSERT_TRUE(player);
                EXPECT_EQ(player->status, brand ? 404 : 200) << player->body;
            }
            server.stop();
            for (const StateFile &f : group) not_a_file::release(kData + "/" + f.rel);
        }
    }
}

} // namespace
