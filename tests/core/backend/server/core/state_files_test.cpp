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

// What writes killed before their rename left: at start-up each writer
// removes its own temporaries, and only names of its own temporary forms.
TEST_F(StateFiles, LeftoverTemporariesOfKilledWritesGoAtStartUp) {
    const std::string conv = kData + "/conv";
    writeFile(kData + "/cfg/brand.json", R"({"modules":["recorder","converter"]})");
    writeFile(kData + "/playlists/playlists.json", R"([{"Id":1,"Name":"one"}])");
    writeFile(kData + "/playlists/1.json", "[]");
    ::mkdir((conv + "/cfg").c_str(), 0755);
    const std::vector<std::string> leftovers = {
        kData + "/cfg/.frontend.json.AbC123",     kData + "/cfg/.status.json.x1Y2z3",
        kData + "/cfg/.brand.json.000001",        kData + "/cfg/.control.json.XXXXXX",
        kData + "/cfg/.triggering.json.Qw3rTy",   kData + "/cfg/.nodes.json.123456789",
        kData + "/cfg/.grabber.json.aaaaaa",      kData + "/cfg/.packages.json.bbbbbb",
        kData + "/cfg/network.json.tmp",          kData + "/cfg/.wireless_reset.json.cccccc",
        kData + "/playlists/.playlists.json.ddd4dd", kData + "/playlists/.1.json.eeeeee",
        kData + "/playlists/.7.json.42",          kData + "/zones/.zones.json.ffffff",
        kData + "/.export-gggggg",                kData + "/import.tar.gz",
        kData + "/.import-hhhhhh/playlists/1.json", "/etc/wpa_supplicant.conf.new",
        "/etc/network/interfaces.templ.tmp",      "/tmp/interfaces.tmp",
        conv + "/cfg/.pixelmaps.json.12",         conv + "/cfg/.universes.json.iiiiii",
        conv + "/import/.pixelmap.mvx.987",       conv + "/import/.devices.mdm.jjjjjj",
    };
    const std::vector<std::string> kept = {
        kData + "/cfg/.nodes.json.bak",        kData + "/cfg/.nodes.json.AbC12",
        kData + "/cfg/.nodes.json.1234567a",   kData + "/cfg/.nodes.json.1234567890",
        kData + "/cfg/nodes.json.tmp",         kData + "/cfg/.other.json.AbC123",
        kData + "/cfg/.nodes.json.Ab-123",     kData + "/playlists/.x.json.abcdef",
        kData + "/.export-gggggg7",            kData + "/effects/.zones.json.ffffff",
        "/etc/wpa_supplicant.conf.old",        conv + "/import/.other.mdm.123",
        // A directory of a temporary's name is none: the writers make files.
        kData + "/cfg/.status.json.Dir123/inside",
    };
    for (const auto &f : leftovers) writeFile(f, "left");
    for (const auto &f : kept) writeFile(f, "kept");
    // A link of a temporary's name is no temporary: it stays, and so does its target.
    writeFile(kData + "/target", "kept");
    ASSERT_EQ(::symlink("../target", (kData + "/cfg/.grabber.json.llllll").c_str()), 0);
    ::unlink("/sandbox/fake.log");

    ServerProcess::Options o;
    o.extraArgs = {conv};
    ASSERT_TRUE(server.start(o)) << readFile("/sandbox/server.stderr");
    for (const auto &f : leftovers) EXPECT_FALSE(fileExists(f)) << f;
    EXPECT_FALSE(fileExists(kData + "/.import-hhhhhh"));
    for (const auto &f : kept) EXPECT_EQ(readFile(f), "kept") << f;
    EXPECT_TRUE(fileExists(kData + "/cfg/.grabber.json.llllll"));
    EXPECT_EQ(readFile(kData + "/target"), "kept");
    // The temporaries on the root file system went while it was writable.
    const std::vector<std::vector<std::string>> remounts = {{"mount", "-o", "remount,rw", "/"},
                                                            {"mount", "-o", "remount,ro", "/"}};
    std::vector<std::vector<std::string>> mounts;
    for (const auto &call : fakeCalls())
        if (!call.empty() && call[0] == "mount") mounts.push_back(call);
    EXPECT_EQ(mounts, remounts);
    EXPECT_TRUE(syslogHas("Removed leftover temporary file /etc/wpa_supplicant.conf.new"));

    server.stop();
    std::system(("rm -rf " + conv + " " + kData + "/effects " + kData + "/target " + kData +
                 "/.export-gggggg7 /etc/wpa_supplicant.conf.old")
                    .c_str());
}

} // namespace
