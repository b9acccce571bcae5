// The status route beside changes of the store: it reads without the API lock
// while locked changes run, and each reply is one consistent picture (the
// state agrees with the cuelists it lists).

#include "playback/player.h"
#include "playback/playlists.h"
#include "playback/renders.h"
#include "status.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(StatusRoute, RepliesAreWholeWhileLockedChangesRun) {
    char tmpl[] = "/tmp/vx-status-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string data = root + "/data";
    vx::files::mkdirAll(data + "/playlists", 0755);
    vx::files::mkdirAll(data + "/cfg", 0755);
    vx::files::writeFile(data + "/playlists/playlists.json", R"([{"Id":1,"Unique":false},{"Id":2,"Unique":false}])", 0644);
    vx::app::setDirs(data, "/tmp", "/tmp");
    vx::Status status(data + "/cfg/status.json");
    vx::Playlists store;
    ASSERT_FALSE(store.Load());
    vx::Renders renders(&status); // none registered: levels change the store only
    vx::Player player(nullptr, &store, &renders, &status);

    constexpr int kChanges = 300;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kChanges; ++i) {
            vx::app::ApiLockGuard lock;
            (void)(i % 2 ? store.StopPlaylist(2) : store.PlayPlaylist(2));
            (void)player.SetPlaylistBrightnessValue(1, i % 101);
        }
        done = true;
    });
    int replies = 0;
    while (!done || replies == 0) {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request r;
        player.Status(w, r);
        ++replies;
        vx::json::Json j;
        ASSERT_FALSE(vx::json::parse(raw.body, j)) << raw.body;
        ASSERT_EQ(j["cuelists"].size(), 2u) << raw.body;
        std::string two;
        for (const auto &c : j["cuelists"])
            if (c["id"] == 2) two = c["status"].get<std::string>();
        // "play" exactly when cuelist 2 plays: both come from the same change.
        EXPECT_EQ(j["state"] == "play", two == "play") << raw.body;
    }
    writer.join();
    EXPECT_GT(replies, 0);
    std::system(("rm -rf '" + root + "'").c_str());
}

} // namespace
