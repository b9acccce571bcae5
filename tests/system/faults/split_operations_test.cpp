// kill -9 of the server held at each step of a cuelist delete and of an
// archive import (the file_gate preload library holds the step's file call),
// then a restart as the device does: the deleted cuelist is whole or gone, the
// device holds the old show or the new one whole, and every listed cuelist
// plays to the node.

#include "faults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using namespace vxtest;
using namespace std::chrono_literals;
using faults::kData;

namespace {

const std::string kOutputs = R"(["*:10.66.0.2:6454"])";
const std::string kMark = "/tmp/file-gate-held";
const std::string kArm = "/tmp/file-gate-armed";

// One step to kill the server at: the file call held (the gate's operation,
// a part of its path, how many such calls pass first) and whether the
// operation has happened for the user after the restart.
struct KillPoint {
    const char *step;
    const char *op;
    std::string match;
    int after;
    bool done;
};

// Effects of cuelist `id`: `cues` cue files effects/<id>/c<k>, both universes unzoned.
std::string effectsOf(int id, int cues) {
    std::string s = "[";
    for (int k = 0; k < cues; ++k)
        s += std::string(k ? "," : "") + R"({"Id":)" + std::to_string(k + 1) + R"(,"path":"effects/)" +
             std::to_string(id) + "/c" + std::to_string(k) + R"(","name":"c)" + std::to_string(k) +
             R"(","fps":-1,"outputs":)" + kOutputs + R"(,"universes":[{"id":0,"zone":-1},{"id":1,"zone":-1}]})";
    return s + "]";
}

// The cuelists of a show: id -> number of cues.
using Show = std::map<int, int>;

// The list file and effects files of `show` under `root`, its cue files
// (each `tag` then the known stream), a zones file naming `zone`, and the
// status of cuelist `playing`, if any, "play".
void writeShow(const std::string &root, const Show &show, const std::string &tag, const std::string &zone,
               int playing = 0) {
    std::string list = "[";
    for (const auto &[id, cues] : show) {
        list += std::string(list.size() > 1 ? "," : "") + R"({"Id":)" + std::to_string(id) + R"(,"Name":")" + tag +
                R"(","Loop":true)" + (id == playing ? R"(,"Status":"play")" : "") + "}";
        writeFile(root + "/playlists/" + std::to_string(id) + ".json", effectsOf(id, cues));
        for (int k = 0; k < cues; ++k)
            faults::writeCue(root + "/effects/" + std::to_string(id) + "/c" + std::to_string(k), 40, 25'000'000);
    }
    writeFile(root + "/playlists/playlists.json", list + "]");
    writeFile(root + "/zones/zones.json", R"([{"id":1,"name":")" + zone + R"("}])");
}

std::vector<std::string> entriesOf(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

void removeTree(const std::string &path) {
    const std::string cmd = "rm -rf '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class SplitOperation : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *dir : {"playlists", "effects", "zones"}) removeTree(kData + "/" + dir);
        for (const std::string &e : entriesOf(kData))
            if (e.rfind(".delete-", 0) == 0 || e.rfind(".import-", 0) == 0) removeTree(kData + "/" + e);
        writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
        ::unlink(kMark.c_str());
        ::unlink(kArm.c_str());
    }
    void TearDown() override { server.stop(); }

    // Starts the server with the gate set to `k`, armed once the server
    // answers; sends `request` and kills the server with SIGKILL once the
    // gate holds its call; then starts it again without the gate. False when
    // the server never reached the step.
    bool killAt(const KillPoint &k, const std::function<void(httplib::Client &)> &request) {
        ServerProcess::Options gated;
        gated.env = {"LD_PRELOAD=" + buildDir() + "/tests/libfile_gate.so",
                     std::string("FILE_GATE_OP=") + k.op,
                     "FILE_GATE_MATCH=" + k.match,
                     "FILE_GATE_AFTER=" + std::to_string(k.after),
                     "FILE_GATE_MARK=" + kMark,
                     "FILE_GATE_ARM=" + kArm};
        if (!server.start(gated)) {
            ADD_FAILURE() << readFile("/sandbox/server.stderr");
            return false;
        }
        writeFile(kArm, "");
        std::thread client([&] {
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(60, 0);
            request(c);
        });
        const bool held = waitFor([] { return fileExists(kMark); }, 30s);
        ::kill(server.pid(), SIGKILL);
        server.stop(); // reaps it
        client.join();
        ::unlink(kMark.c_str());
        ::unlink(kArm.c_str());
        EXPECT_TRUE(held) << "the server never reached the step";
        const bool again = server.start();
        EXPECT_TRUE(again) << readFile("/sandbox/server.stderr");
        return held && again;
    }

    // The ids that GET /vx/v1/playlists lists.
    std::set<int> listed() {
        std::set<int> ids;
        auto r = server.client()->Get("/vx/v1/playlists");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        if (!r) return ids;
        const auto j = nlohmann::json::parse(r->body, nullptr, false);
        EXPECT_TRUE(j.is_array()) << r->body;
        if (j.is_array())
            for (const auto &rec : j) ids.insert(rec.value("Id", -1));
        return ids;
    }

    // Cuelist `id` is whole: its `cues` effects, every cue file on the card,
    // idle, and it plays to the node.
    void expectWhole(int id, int cues) {
        SCOPED_TRACE("cuelist " + std::to_string(id));
        auto c = server.client();
        auto r = c->Get("/vx/v1/pl/" + std::to_string(id));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const auto fx = nlohmann::json::parse(r->body, nullptr, false);
        ASSERT_TRUE(fx.is_array()) << r->body;
        EXPECT_EQ(fx.size(), static_cast<std::size_t>(cues)) << r->body;
        for (const auto &e : fx) {
            const std::string path = e.value("path", "");
            EXPECT_EQ(faults::readCue(kData + "/" + path).packets.size(), 40u) << path;
        }
        EXPECT_EQ(cuelistState(*c, id), "idle");
        node.drain();
        r = c->Put("/vx/v1/player/pl/" + std::to_string(id) + "/play");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        int played = 0;
        for (const auto &f : node.receive(3, 15s)) played += faults::playedIndex(f.data) >= 0;
        EXPECT_EQ(played, 3) << "frames of the cuelist at the node";
        r = c->Put("/vx/v1/player/pl/" + std::to_string(id) + "/stop");
        EXPECT_TRUE(r && r->status == 200);
    }

    ServerProcess server;
    faults::Node node;
};

// ---- delete ----

TEST_F(SplitOperation, DeletedCuelistIsWholeOrGoneAfterAKillAtEachStep) {
    const std::string doomed = kData + "/effects/5/";
    const std::vector<KillPoint> points = {
        {"the delete's note is written", "rename", "/.delete-5.json", 0, false},
        {"the list without it is written", "rename", "/playlists/playlists.json", 0, false},
        {"the first cue file goes", "unlink", doomed, 0, true},
        {"the fourth cue file goes", "unlink", doomed, 3, true},
        {"its cue directory goes", "rmdir", kData + "/effects/5", 0, true},
        {"its effects file goes", "unlink", "/playlists/5.json", 0, true},
        {"the note goes", "unlink", "/.delete-5.json", 0, true},
    };
    for (const KillPoint &k : points) {
        SCOPED_TRACE(std::string("killed when ") + k.step);
        SetUp();
        writeShow(kData, {{5, 6}, {6, 2}}, "show", "zone");
        if (!killAt(k, [](httplib::Client &c) { c.Delete("/vx/v1/pl/5"); })) {
            server.stop();
            continue;
        }

        if (k.done) {
            EXPECT_EQ(listed(), std::set<int>({6}));
            auto r = server.client()->Get("/vx/v1/pl/5");
            EXPECT_TRUE(r && r->status == 404) << (r ? r->body : "no reply");
            // What the crash left of its files went at the start.
            EXPECT_FALSE(fileExists(kData + "/effects/5"));
            EXPECT_FALSE(fileExists(kData + "/playlists/5.json"));
            for (const std::string &e : entriesOf(kData)) EXPECT_NE(e.find(".delete-"), 0u) << e;
        } else {
            EXPECT_EQ(listed(), std::set<int>({5, 6}));
            expectWhole(5, 6);
        }
        expectWhole(6, 2);
        server.stop();
    }
}

// ---- import ----

TEST_F(SplitOperation, ImportLeavesTheOldShowOrTheNewOneWholeAfterAKillAtEachStep) {
    // The new show, with a cuelist that played on the exporting device.
    const std::string made = "/tmp/split-import";
    removeTree(made);
    writeShow(made, {{7, 8}, {8, 8}}, "new", "new zone", 7);
    const std::string archive = made + "/cuelists.vx";
    ASSERT_EQ(std::system(("tar -czf " + archive + " -C " + made + " playlists effects zones").c_str()), 0);
    const std::string bytes = readFile(archive);

    const std::string data = kData + "/";
    const std::vector<KillPoint> points = {
        {"the new trees are built", "rename", "/next/effects/", 3, false},
        {"the switch is marked", "rename", "/switch", 0, false},
        {"the old cuelist files move out", "rename", "/previous/playlists", 0, true},
        {"the old recordings move out", "rename", "/previous/effects", 0, true},
        {"the new recordings move in", "rename", data + "effects", 1, true},
        {"the old show is removed", "unlink", "/previous/", 0, true},
        {"the new show is loaded", "rename", data + "playlists/7.json", 0, true},
    };
    for (const KillPoint &k : points) {
        SCOPED_TRACE(std::string("killed when ") + k.step);
        SetUp();
        writeShow(kData, {{1, 3}, {2, 3}}, "old", "old zone");
        if (!killAt(k, [&](httplib::Client &c) {
                httplib::MultipartFormDataItems items = {{"file", bytes, "cuelists.vx", "application/gzip"}};
                c.Post("/vx/v1/playlists/import", items);
            })) {
            server.stop();
            continue;
        }

        const std::string zones = readFile(kData + "/zones/zones.json");
        if (k.done) {
            EXPECT_EQ(listed(), std::set<int>({7, 8}));
            EXPECT_NE(zones.find("new zone"), std::string::npos) << zones;
            expectWhole(7, 8);
            expectWhole(8, 8);
            // No staging directory is left.
            for (const std::string &e : entriesOf(kData)) EXPECT_NE(e.find(".import-"), 0u) << e;
        } else {
            EXPECT_EQ(listed(), std::set<int>({1, 2}));
            EXPECT_NE(zones.find("old zone"), std::string::npos) << zones;
            expectWhole(1, 3);
            expectWhole(2, 3);
            EXPECT_FALSE(fileExists(kData + "/playlists/7.json"));
        }
        server.stop();
    }
    removeTree(made);
}

} // namespace
