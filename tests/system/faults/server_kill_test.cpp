// kill -9 of the server during a burst of cuelist writes: every state file the
// writes touch is whole JSON holding either its old or its new content, and a
// restarted server loads them and answers GET /vx/v1/playlists.

#include "faults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace vxtest;
using namespace std::chrono_literals;
using faults::kData;

namespace {

const int kIds[] = {1, 2, 3};

std::string effectsBody(int id, const std::string &tag) {
    return R"([{"Id":1,"path":"effects/)" + std::to_string(id) + R"(/c","name":")" + tag +
           R"(","fps":-1,"outputs":["*:10.66.0.2:6454"],"universes":[{"id":0,"zone":-1}]}])";
}
std::string listBody(const std::string &tag) {
    std::string s = "[";
    for (int id : kIds) s += std::string(id == 1 ? "" : ",") + R"({"Id":)" + std::to_string(id) + R"(,"Name":")" + tag + R"("})";
    return s + "]";
}

// The file as JSON; fails the test when it is not a whole JSON array.
nlohmann::json arrayIn(const std::string &path) {
    const std::string text = readFile(path);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << " is not whole JSON: " << text;
    EXPECT_TRUE(j.is_array()) << path << ": " << text;
    return j.is_array() ? j : nlohmann::json::array();
}

TEST(ServerKill, StateFilesStayWholeAcrossKillsDuringWrites) {
    // The seeded cuelists; their tags count as the old content.
    std::set<std::string> listTags = {"seed"}, effectTags = {"seed"};
    writeFile(kData + "/playlists/playlists.json", listBody("seed"));
    for (int id : kIds) writeFile(kData + "/playlists/" + std::to_string(id) + ".json", effectsBody(id, "seed"));

    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServerProcess server;
        ASSERT_TRUE(server.start()) << readFile("/sandbox/server.stderr");

        // Two writers: one replaces the effects files, one the list (whose
        // load rewrites every effects file as well).
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::mutex tagsLock;
        auto writer = [&](bool list) {
            httplib::Client c("127.0.0.1", server.port());
            c.set_connection_timeout(1, 0);
            c.set_read_timeout(5, 0);
            for (int i = 0; !stop && i < 5000; ++i) {
                const std::string tag = "r" + std::to_string(round) + (list ? "l" : "e") + std::to_string(i);
                {
                    std::lock_guard<std::mutex> g(tagsLock);
                    (list ? listTags : effectTags).insert(tag);
                }
                const int id = kIds[i % 3];
                auto r = list ? c.Post("/vx/v1/playlists", listBody(tag), "application/json")
                              : c.Post("/vx/v1/pl/" + std::to_string(id), effectsBody(id, tag), "application/json");
                if (!r) break; // the server is gone
                EXPECT_EQ(r->status, 200) << r->body;
                ++answered;
            }
        };
        std::thread effects(writer, false), list(writer, true);
        // Kill at a different point of the burst in every round.
        const int killAfter = 15 + 11 * round;
        EXPECT_TRUE(waitFor([&] { return answered >= killAfter; }, 30s)) << answered;
        ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
        server.stop(); // reaps it
        stop = true;
        effects.join();
        list.join();

        // Straight after the kill, before anything rewrites them.
        std::string listTag;
        {
            const nlohmann::json pl = arrayIn(kData + "/playlists/playlists.json");
            ASSERT_EQ(pl.size(), 3u) << pl.dump();
            for (const auto &rec : pl) {
                ASSERT_TRUE(rec.contains("Name")) << pl.dump();
                const std::string tag = rec["Name"].get<std::string>();
                EXPECT_TRUE(listTags.count(tag)) << "not a content the list ever had: " << pl.dump();
                if (listTag.empty()) listTag = tag;
                EXPECT_EQ(tag, listTag) << "records of two different lists: " << pl.dump();
            }
        }
        std::map<int, std::string> effectTag;
        for (int id : kIds) {
            const nlohmann::json fx = arrayIn(kData + "/playlists/" + std::to_string(id) + ".json");
            ASSERT_EQ(fx.size(), 1u) << id << ": " << fx.dump();
            ASSERT_TRUE(fx[0].contains("name")) << fx.dump();
            effectTag[id] = fx[0]["name"].get<std::string>();
            EXPECT_TRUE(effectTags.count(effectTag[id])) << "not a content the file ever had: " << fx.dump();
        }

        // A restarted server loads them and answers with the same cuelists.
        ServerProcess again;
        ASSERT_TRUE(again.start()) << readFile("/sandbox/server.stderr");
        auto c = again.client();
        auto r = c->Get("/vx/v1/playlists");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const nlohmann::json answeredList = nlohmann::json::parse(r->body, nullptr, false);
        ASSERT_TRUE(answeredList.is_array()) << r->body;
        ASSERT_EQ(answeredList.size(), 3u) << r->body;
        for (const auto &rec : answeredList) {
            EXPECT_EQ(rec.value("Name", ""), listTag) << r->body;
            EXPECT_EQ(rec.value("Items", -1), 1) << r->body;
        }
        for (int id : kIds) {
            r = c->Get("/vx/v1/pl/" + std::to_string(id));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
            EXPECT_NE(r->body.find("\"name\":\"" + effectTag[id] + "\""), std::string::npos) << r->body;
        }
        again.stop();
    }
}

} // namespace
