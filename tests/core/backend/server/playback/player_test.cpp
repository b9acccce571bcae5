// The player control with the real cuelist store and a fake renderer service
// on the sandbox's private bus: the status transitions as one table, unique
// cuelists, the status reply, levels, failures without an active renderer and
// the replay at start-up.

#include "fake_renderer.h"

#include "bus/dbus_client.h"
#include "http/router.h"
#include "http/transport.h"
#include "playback/player.h"
#include "playback/playlists.h"
#include "playback/range_replay.h"
#include "playback/renders.h"
#include "playback/scheduler.h"
#include "status.h"
#include "util/api_tasks.h"
#include "util/app.h"
#include "util/json.h"
#include "util/syslog.h"
#include "util/timezone.h"

#include "sandbox_test.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <optional>
#include <thread>

using vx::Error;
using vxtest::FakeRenderer;

namespace {

struct Reply {
    int code;
    std::string body;
};

// Cuelists 1 and 2 are unique, 3 is not.
const char *const kList =
    R"([{"Id":1,"Name":"one","Unique":true},{"Id":2,"Name":"two","Unique":true},{"Id":3,"Name":"three","Unique":false}])";

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vx::tz::set("UTC");
        Error err;
        conn_ = vx::bus::Connection::session(err);
        ASSERT_TRUE(conn_) << err.message();
        vx::app::setBus(conn_.get());
        fake_ = std::make_unique<FakeRenderer>("com.vomiratest.PlayerRender");
        ASSERT_TRUE(fake_->ok());
        std::string t = sandbox_test::dir() + "/player-XXXXXX";
        dir_ = ::mkdtemp(t.data());
        for (const char *d : {"/data", "/data/playlists", "/data/cfg", "/renderers"})
            ::mkdir((dir_ + d).c_str(), 0755);
        vx::app::setDirs(dir_ + "/data", dir_ + "/renderers", "/tmp");
        sandbox_test::write_file(dir_ + "/renderers/r", R"({"r":{"Name":"R","Service":"com.vomiratest.PlayerRender","LogObjPath":"/logger"}})");
        sandbox_test::write_file(dir_ + "/data/cfg/status.json", R"({"UpdateUID":7,"Renderer":"R"})");
    }
    void TearDown() override {
        player_.reset();
        renders_.reset();
        playlists_.reset();
        fake_.reset();
        vx::app::setBus(nullptr);
    }
    // Loads store, renderers and player from the files; `list` is the list file.
    void load(const std::string &list = kList, bool activate = true) {
        sandbox_test::write_file(dir_ + "/data/playlists/playlists.json", list);
        if (!activate) sandbox_test::write_file(dir_ + "/data/cfg/status.json", "{}");
        status_ = std::make_unique<vx::Status>(dir_ + "/data/cfg/status.json");
        ASSERT_FALSE(status_->Load());
        playlists_ = std::make_unique<vx::Playlists>();
        // Jobs are made but never tick here.
        playlists_->SetSchedulerFactory(
            [](vx::Playlist &) { return std::make_unique<vx::Scheduler>([](vx::JobKind, int32_t, int) { return true; }, false); });
        Error e = playlists_->Load();
        ASSERT_FALSE(e) << e.message();
        renders_ = std::make_unique<vx::Renders>(status_.get());
        renders_->SetStopAllPlaylists([p = playlists_.get()] { return p->StopAllPlaylists(); });
        renders_->SetIdleLostCuelists(
            [p = playlists_.get()](const std::string &owner, std::vector<int32_t> &idled) { return p->IdleLostCuelists(owner, idled); });
        e = renders_->Load(dir_ + "/renderers");
        if (activate) {
            ASSERT_FALSE(e) << e.message();
        }
        player_ = std::make_unique<vx::Player>(nullptr, playlists_.get(), renders_.get(), status_.get());
        // As at start-up, the zones reach the player before anything else.
        ASSERT_FALSE(renders_->InitializeZones({}));
        fake_->clear();
    }

    using Handler = void (vx::Player::*)(vx::http::ResponseWriter &, vx::http::Request &);
    Reply route(Handler h, std::map<std::string, std::string> vars = {}) {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request r;
        r.vars = std::move(vars);
        ((*player_).*h)(w, r);
        return {w.status(), raw.body};
    }
    Reply play(int id) { return route(&vx::Player::PlayPlaylist, {{"pl", std::to_string(id)}}); }
    Reply pause(int id) { return route(&vx::Player::PausePlaylist, {{"pl", std::to_string(id)}}); }
    Reply stop(int id) { return route(&vx::Player::StopPlaylist, {{"pl", std::to_string(id)}}); }

    std::string status(int id) {
        std::shared_ptr<vx::Playlist> pl;
        return playlists_->Get(id, pl) ? "?" : pl->Status;
    }
    int unique() const { return playlists_->UniquePlaylist ? playlists_->UniquePlaylist->Id : 0; }
    std::string listFile() { return sandbox_test::read_file(dir_ + "/data/playlists/playlists.json"); }
    // Member and first argument of every call to the renderer.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto &c : fake_->calls())
            out.push_back(c.member + (c.ints.empty() ? "" : " " + std::to_string(c.ints[0])));
        return out;
    }

    std::unique_ptr<vx::bus::Connection> conn_;
    std::unique_ptr<FakeRenderer> fake_;
    std::string dir_;
    std::unique_ptr<vx::Status> status_;
    std::unique_ptr<vx::Playlists> playlists_;
    std::unique_ptr<vx::Renders> renders_;
    std::unique_ptr<vx::Player> player_;
};

TEST_F(PlayerTest, StatusTransitions) {
    struct Case {
        int id;             // 1 unique, 3 not unique
        std::string from;   // reached by play / play+pause from idle
        std::string event;  // play, pause, stop, stop all
        std::string to;
        int playing;
        int unique;         // UniquePlaylist afterwards, 0 none
        std::vector<std::string> calls; // renderer calls of the event
    };
    const Case cases[] = {
        {1, "idle", "play", "play", 1, 1, {"play_playlist 1"}},
        // A unique cuelist already UniquePlaylist starts over: stopped first.
        {1, "pause", "play", "play", 1, 1, {"stop_playlist 1", "play_playlist 1"}},
        {1, "play", "play", "play", 1, 1, {"stop_playlist 1", "play_playlist 1"}},
        {3, "pause", "play", "play", 1, 0, {"play_playlist 3"}}, // resumes
        {3, "play", "play", "play", 1, 0, {"play_playlist 3"}},
        {1, "play", "pause", "pause", 0, 1, {"pause_playlist 1"}},
        {1, "idle", "pause", "pause", 0, 0, {"pause_playlist 1"}},
        {1, "pause", "pause", "pause", 0, 1, {"pause_playlist 1"}},
        {1, "play", "stop", "idle", 0, 0, {"stop_playlist 1"}},
        {1, "pause", "stop", "idle", 0, 0, {"stop_playlist 1"}},
        {1, "idle", "stop", "idle", 0, 0, {"stop_playlist 1"}},
        {1, "play", "stop all", "idle", 0, 0, {"stop"}},
        {3, "pause", "stop all", "idle", 0, 0, {"stop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + ": " + c.from + " --" + c.event + "--> " + c.to);
        load();
        if (c.from != "idle") {
            ASSERT_EQ(play(c.id).code, 200);
        }
        if (c.from == "pause") {
            ASSERT_EQ(pause(c.id).code, 200);
        }
        ASSERT_EQ(status(c.id), c.from);
        fake_->clear();
        const std::string before = listFile();
        Reply r = c.event == "play"    ? play(c.id)
                  : c.event == "pause" ? pause(c.id)
                  : c.event == "stop"  ? stop(c.id)
                                       : route(&vx::Player::Stop);
        EXPECT_EQ(r.code, 200) << r.body;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(status(c.id), c.to);
        EXPECT_EQ(playlists_->Playing, c.playing);
        EXPECT_EQ(unique(), c.unique);
        EXPECT_EQ(calls(), c.calls);
        // The list file holds the new status.
        EXPECT_EQ(listFile() != before, c.from != c.to);
        EXPECT_NE(listFile().find("\"Id\":" + std::to_string(c.id) + ",\"Name\""), std::string::npos);
    }
}

TEST_F(PlayerTest, UniqueCuelistsStopEachOther) {
    load();
    ASSERT_EQ(play(3).code, 200); // not unique
    ASSERT_EQ(play(1).code, 200);
    fake_->clear();
    ASSERT_EQ(play(2).code, 200);
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop_playlist 1", "play_playlist 2"}));
    EXPECT_EQ(status(1), "idle");
    EXPECT_EQ(status(2), "play");
    EXPECT_EQ(status(3), "play");
    EXPECT_EQ(playlists_->Playing, 2);
    EXPECT_EQ(unique(), 2);

    // Toggle: idle plays, anything else stops.
    fake_->clear();
    ASSERT_FALSE(player_->TogglePlaylistId(3));
    EXPECT_EQ(status(3), "idle");
    ASSERT_FALSE(player_->TogglePlaylistId(3));
    EXPECT_EQ(status(3), "play");
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop_playlist 3", "play_playlist 3"}));
    EXPECT_EQ(player_->TogglePlaylistId(99).message(), "Failed to get playlist");
}

TEST_F(PlayerTest, FailuresOfTheRenderer) {
    load();
    fake_->answer("play_playlist", FakeRenderer::Answer::False);
    Reply r = play(1);
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.body, "{\"Code\":500,\"Message\":\"Failed to play playlist\"}");
    EXPECT_EQ(status(1), "idle");
    EXPECT_EQ(playlists_->Playing, 0);
    fake_->answer("play_playlist", FakeRenderer::Answer::True);

    // An id the store does not know: the player is still told.
    fake_->clear();
    r = stop(99);
    EXPECT_EQ(r.body, "{\"Code\":500,\"Message\":\"Failed to stop playlist\"}");
    EXPECT_EQ(calls(), std::vector<std::string>{"stop_playlist 99"});
    EXPECT_EQ(play(99).body, "{\"Code\":500,\"Message\":\"Failed to play playlist\"}");
    // A path number beyond 32 bits is a failure of the route.
    EXPECT_EQ(play(0).code, 500);
    EXPECT_EQ(route(&vx::Player::PlayPlaylist, {{"pl", "4294967297"}}).code, 500);

    fake_->answer("pause_playlist", FakeRenderer::Answer::False);
    ASSERT_EQ(play(1).code, 200);
    EXPECT_EQ(pause(1).body, "{\"Code\":500,\"Message\":\"Failed to pause playlist\"}");
    EXPECT_EQ(status(1), "play");
    fake_->failAll(true);
    EXPECT_EQ(route(&vx::Player::Stop).body, "{\"Code\":500,\"Message\":\"Failed to stop all playlists\"}");
    EXPECT_EQ(status(1), "play");
}

TEST_F(PlayerTest, BrightnessAndSpeedBoostAreClampedAndNeedNoActiveRenderer) {
    load(kList, false);
    struct Case {
        Handler h;
        const char *var;
        std::string value;
        const char *member;
        int sent;
        const char *key;
    };
    const Case cases[] = {
        {&vx::Player::SetPlaylistBrightness, "brightness", "250", "set_brightness", 100, "\"Brightness\":100"},
        {&vx::Player::SetPlaylistBrightness, "brightness", "0", "set_brightness", 0, "\"Brightness\":0"},
        {&vx::Player::SetPlaylistBrightness, "brightness", "99999999999", "set_brightness", 100, "\"Brightness\":100"},
        {&vx::Player::SetPlaylistSpeedBoost, "speed_boost", "42", "set_speed_boost", 42, "\"SpeedBoost\":42"},
        {&vx::Player::SetPlaylistSpeedBoost, "speed_boost", "101", "set_speed_boost", 100, "\"SpeedBoost\":100"},
    };
    for (const auto &c : cases) {
        fake_->clear();
        Reply r = route(c.h, {{"pl", "2"}, {c.var, c.value}});
        EXPECT_EQ(r.code, 200) << c.value;
        ASSERT_EQ(fake_->calls().size(), 1u);
        EXPECT_EQ(fake_->calls()[0].member, c.member);
        EXPECT_EQ(fake_->calls()[0].ints, (std::vector<long long>{2, c.sent}));
        EXPECT_NE(listFile().find(c.key), std::string::npos) << listFile();
    }
    // The renderers are told before the store looks the id up.
    fake_->clear();
    EXPECT_EQ(route(&vx::Player::SetPlaylistBrightness, {{"pl", "99"}, {"brightness", "5"}}).body,
              "{\"Code\":500,\"Message\":\"Failed to set brightness\"}");
    EXPECT_EQ(calls(), std::vector<std::string>{"set_brightness 99"});

    // Without an active renderer the cuelist operations fail.
    for (Handler h : {&vx::Player::PlayPlaylist, &vx::Player::PausePlaylist, &vx::Player::StopPlaylist})
        EXPECT_EQ(route(h, {{"pl", "1"}}).code, 500);
    EXPECT_EQ(route(&vx::Player::Stop).code, 500);
    EXPECT_EQ(player_->TogglePlaylistId(1).message(), "Failed to play playlist");
    EXPECT_EQ(player_->StopPlaylistId(1).message(), "Failed to get active renderer");
    EXPECT_EQ(player_->Load().message(), "Failed to get active renderer");
}

TEST_F(PlayerTest, StatusReply) {
    load();
    Reply first = route(&vx::Player::Status);
    EXPECT_EQ(first.code, 200);
    vx::json::Json j;
    ASSERT_FALSE(vx::json::parse(first.body, j)) << first.body;
    ASSERT_TRUE(j["UpdateUID"].is_number_integer());
    const int64_t uid = j["UpdateUID"].get<int64_t>();
    EXPECT_GE(uid, 0);
    EXPECT_LT(uid, 429496728);
    Reply second = route(&vx::Player::Status);
    EXPECT_EQ(second.body, first.body); // nothing changed in between
    EXPECT_EQ(first.body.rfind("{\"UpdateUID\":" + std::to_string(uid) + ",\"Renderer\":\"R\",\"state\":\"stop\",\"cuelists\":[", 0), 0u)
        << first.body;
    EXPECT_NE(first.body.find("{\"brightness\":100,\"id\":3,\"speedBoost\":0,\"status\":\"idle\"}"), std::string::npos);

    ASSERT_EQ(play(3).code, 200); // rewrites the list: a new UpdateUID may come
    Reply third = route(&vx::Player::Status);
    ASSERT_FALSE(vx::json::parse(third.body, j));
    EXPECT_EQ(j["state"], "play");
    EXPECT_EQ(j["cuelists"].size(), 3u);
    EXPECT_NE(third.body.find("{\"brightness\":100,\"id\":3,\"speedBoost\":0,\"status\":\"play\"}"), std::string::npos);
    EXPECT_FALSE(playlists_->IsUpdated);

    load("[]");
    EXPECT_NE(route(&vx::Player::Status).body.find(",\"state\":\"stop\",\"cuelists\":null}"), std::string::npos);
}

TEST_F(PlayerTest, ScheduleRouteAnswers) {
    load();
    struct Case {
        std::string pl, start, stop, repeat, months;
        int code;
        std::string body;
    };
    auto bad = [](int code, const std::string &m) {
        return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + m + "\"}";
    };
    const Case cases[] = {
        {"1", "2024-06-01=20:00:00", "2024-06-01=23:30:00", "1", "6,7,8", 200, ""},
        {"4294967297", "0", "0", "1", "", 500, bad(500, "Failed to schedule playlist")},
        {"1", "0", "0", "99999999999", "", 400, bad(400, "Schedule, Incorrect Repeat")},
        {"99", "0", "0", "1", "", 400, bad(400, "Schedule, Incorrect cuelist ID")},
        {"1", "0", "0", "7", "", 400, bad(400, "Invalid repeat type")},
        {"1", "0", "0", "1", "June", 400, bad(400, "Incorrect month repeat value")},
        {"1", "0", "0", "1", "1,,2", 400, bad(400, "Incorrect month repeat value")},
        {"1", "0", "0", "1", "", 200, ""},
    };
    for (const auto &c : cases) {
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::http::Request r;
        r.vars = {{"pl", c.pl}, {"start_time", c.start}, {"stop_time", c.stop}, {"repeat", c.repeat}};
        if (!c.months.empty()) r.form.emplace("repeatMonth", c.months);
        player_->Schedule(w, r);
        EXPECT_EQ(w.status(), c.code) << c.pl << " " << c.repeat << " " << c.months;
        EXPECT_EQ(raw.body, c.body) << c.pl << " " << c.repeat << " " << c.months;
    }
    EXPECT_EQ(route(&vx::Player::ScheduleReload).code, 200);
    // A stored schedule that does not check out ends the reload.
    sandbox_test::write_file(dir_ + "/data/playlists/2.json",
                             R"([{"Id":1,"path":"x","fps":-1,"outputs":[],"StartTime":"2024-01-01=10:00:00","repeat":9}])");
    std::shared_ptr<vx::Playlist> two;
    ASSERT_FALSE(playlists_->Get(2, two));
    (void)two->loadEffects();
    Reply r = route(&vx::Player::ScheduleReload);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, bad(400, "Reload failed, Invalid repeat type"));
}

TEST_F(PlayerTest, ReplayAtStartUp) {
    // 1 and 2 were left playing (unique), 3 playing with a schedule.
    sandbox_test::write_file(dir_ + "/data/playlists/3.json",
                             R"([{"Id":1,"path":"x","fps":-1,"outputs":[],"StartTime":"2024-01-01=10:00:00","StopTime":"","repeat":1}])");
    load(R"([{"Id":1,"Status":"play"},{"Id":2,"Status":"play"},{"Id":3,"Status":"play","Unique":false}])");
    EXPECT_EQ(playlists_->Playing, 3);
    ASSERT_FALSE(player_->Load());
    auto c = calls();
    std::sort(c.begin(), c.end());
    // 3 is not replayed, so the player stops it (its schedule is no range).
    EXPECT_EQ(c, (std::vector<std::string>{"play_playlist 1", "play_playlist 2", "stop_playlist 3"}));
    EXPECT_EQ(status(1), "play");
    EXPECT_EQ(status(3), "idle");
    EXPECT_EQ(playlists_->Playing, 2);
    EXPECT_EQ(unique(), 0); // replayed cuelists are not UniquePlaylist

    // Playing 3 (not unique) stops nothing; a scheduled start (SmartPlay)
    // stops every unique cuelist that plays.
    fake_->clear();
    ASSERT_FALSE(player_->PlayPlaylistId(3));
    EXPECT_EQ(calls(), std::vector<std::string>{"play_playlist 3"});
    fake_->clear();
    ASSERT_FALSE(player_->SmartPlay(3));
    c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.back(), "play_playlist 3");
    c.pop_back();
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::string>{"stop_playlist 1", "stop_playlist 2"}));
    EXPECT_EQ(status(1), "idle");
    EXPECT_EQ(status(2), "idle");
    EXPECT_EQ(status(3), "play");

    // The first failed stop ends SmartPlay; nothing is played.
    ASSERT_FALSE(player_->PlayPlaylistId(1));
    fake_->clear();
    fake_->failAll(true);
    EXPECT_EQ(player_->SmartPlay(3).message(), "Failed to stop playlist in renderer");
    EXPECT_EQ(calls(), std::vector<std::string>{"stop_playlist 1"});
}

namespace {
// A schedule time of the route, `offset` seconds from now (UTC).
std::string routeTime(std::time_t offset) {
    const std::time_t t = std::time(nullptr) + offset;
    std::tm f{};
    ::gmtime_r(&t, &f);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d=%H:%M:%S", &f);
    return buf;
}
// Effects of one cue with a range without repeat from..to seconds from now.
std::string rangeEffects(std::time_t from, std::time_t to) {
    return R"([{"Id":1,"path":"x","fps":-1,"outputs":[],"StartTime":")" + routeTime(from) + R"(","StopTime":")" +
           routeTime(to) + R"(","repeat":0}])";
}
} // namespace

TEST_F(PlayerTest, AfterTheLoadThePlayerPlaysWhatTheStatusSays) {
    // The player outlived the server: whatever it plays, after the load it
    // plays the cuelists whose status is "play", and those only.
    struct Case {
        const char *name;
        const char *statuses; // of 1, 2, 3 in the list file
        std::string effects3; // "" for none
        bool refusePlay;
        bool playerGone;
        std::vector<std::string> calls; // sorted
        const char *after;              // statuses of 1, 2, 3 and Playing
        const char *error; // "<nil>" for none
    };
    const std::string running = rangeEffects(-3600, 3600), over = rangeEffects(-7200, -3600);
    const Case cases[] = {
        {"a play the server did not record", "idle play idle", "", false, false,
         {"play_playlist 2", "stop_playlist 1", "stop_playlist 3"}, "idle play idle 1", "<nil>"},
        {"a replay the player refuses", "play play idle", "", true, false,
         {"play_playlist 1", "play_playlist 2", "stop_playlist 3"}, "idle idle idle 0", "Failed to play playlist"},
        {"a running range is left to its job", "idle idle play", running, false, false,
         {"stop_playlist 1", "stop_playlist 2"}, "idle idle idle 0", "<nil>"},
        // Nothing goes on playing: one stop of everything.
        {"a range that is over stops", "idle idle play", over, false, false, {"stop"}, "idle idle idle 0", "<nil>"},
        {"a player that does not answer", "play idle idle", "", false, true, {}, "idle idle idle 0",
         "Failed to play playlist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_->failAll(false);
        fake_->answer("play_playlist", FakeRenderer::Answer::True);
        char s1[8], s2[8], s3[8];
        ASSERT_EQ(std::sscanf(c.statuses, "%7s %7s %7s", s1, s2, s3), 3);
        sandbox_test::write_file(dir_ + "/data/playlists/1.json", "[]");
        sandbox_test::write_file(dir_ + "/data/playlists/2.json", "[]");
        sandbox_test::write_file(dir_ + "/data/playlists/3.json", c.effects3.empty() ? "[]" : c.effects3);
        load(std::string(R"([{"Id":1,"Status":")") + s1 + R"("},{"Id":2,"Status":")" + s2 +
             R"("},{"Id":3,"Status":")" + s3 + R"(","Unique":false}])");
        if (c.refusePlay) fake_->answer("play_playlist", FakeRenderer::Answer::False);
        fake_->failAll(c.playerGone);
        EXPECT_EQ(player_->Load().message(), c.error);
        std::vector<std::string> got = calls();
        if (c.playerGone) {
            // The replay, which comes first, failed: no further call.
            EXPECT_EQ(got.size(), 1u);
            EXPECT_EQ(got.empty() ? "" : got[0], "play_playlist 1");
        } else {
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.calls);
        }
        EXPECT_EQ(status(1) + " " + status(2) + " " + status(3) + " " + std::to_string(playlists_->Playing), c.after);
        // The list file says the same.
        EXPECT_EQ(listFile().find("\"Status\":\"play\"") != std::string::npos,
                  std::string(c.after).find("play") != std::string::npos)
            << listFile();
    }
}

TEST_F(PlayerTest, WhatItsScheduleStartedSurvivesEveryEdit) {
    // Cuelist 3 plays by its running range; then the front end edits it. The
    // marks that the replay after a player's loss reads stay with it.
    struct Case {
        const char *edit;
        std::function<void()> run;
    };
    const std::string effects = rangeEffects(-3600, 3600);
    const Case cases[] = {
        {"the list posted again with a new name",
         [&] {
             sandbox_test::write_file(dir_ + "/data/playlists/playlists.json",
                                      R"([{"Id":1},{"Id":3,"Name":"renamed","Status":"play"}])");
             ASSERT_FALSE(playlists_->Load());
         }},
        {"the effects posted again",
         [&] {
             std::shared_ptr<vx::Playlist> pl;
             ASSERT_FALSE(playlists_->Get(3, pl));
             sandbox_test::write_file(dir_ + "/data/playlists/3.json", effects);
             ASSERT_FALSE(pl->Reload());
         }},
        {"the schedules reloaded", [&] { ASSERT_EQ(route(&vx::Player::ScheduleReload).code, 200); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.edit);
        sandbox_test::write_file(dir_ + "/data/playlists/3.json", effects);
        load(R"([{"Id":1},{"Id":3,"Name":"show"}])");
        ASSERT_FALSE(player_->SmartPlay(3));
        ASSERT_EQ(status(3), "play");
        c.run();
        std::shared_ptr<vx::Playlist> pl;
        ASSERT_FALSE(playlists_->Get(3, pl));
        EXPECT_EQ(pl->Status, "play");
        EXPECT_TRUE(pl->playedBySchedule);
        EXPECT_EQ(pl->playedBy, fake_->uniqueName());
        // Right after the edit, before its new job has ticked.
        EXPECT_TRUE(vx::RangeReplay::InRange(*pl));
        EXPECT_EQ(playlists_->UniquePlaylist, pl);
    }
}

TEST_F(PlayerTest, StatusAnswersWhileTheApiLockIsHeld) {
    load();
    ASSERT_EQ(play(3).code, 200);
    vx::http::Router root;
    vx::http::Router &api = root.subrouter("/vx/v1");
    vx::Player *p = player_.get();
    api.handle("GET", "/player/status", [p](vx::http::ResponseWriter &w, vx::http::Request &r) { p->Status(w, r); });
    vx::http::Mux mux;
    mux.handleRouter("/vx/", root);
    vx::http::Server server(mux);
    ASSERT_TRUE(server.bind("127.0.0.1:0").ok());
    std::thread serving([&] { server.serve(); });
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(30, 0); // far beyond any reply; a status that waits for the lock never comes
    std::optional<httplib::Response> r;
    {
        // As a locked handler that has not finished (a trickled upload, a slow command).
        vx::app::ApiLockGuard held;
        if (auto got = c.Get("/vx/v1/player/status")) r = *got;
    }
    server.stop();
    serving.join();
    ASSERT_TRUE(r) << "no status reply while the API lock was held";
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"state\":\"play\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("{\"brightness\":100,\"id\":3,\"speedBoost\":0,\"status\":\"play\"}"), std::string::npos)
        << r->body;
}

TEST_F(PlayerTest, CuelistsOfAPlayerThatLeftTheBusBecomeIdle) {
    ASSERT_TRUE(vx::log::openSyslog("player_test"));
    // 1 is unique; playing 2 or 3 stops nothing.
    load(R"([{"Id":1,"Unique":true},{"Id":2,"Unique":false},{"Id":3,"Unique":false}])");
    ASSERT_EQ(play(1).code, 200);
    ASSERT_EQ(play(3).code, 200);
    ASSERT_EQ(pause(3).code, 200);
    vx::Render *render = nullptr;
    ASSERT_FALSE(renders_->GetActiveRenderer(render));
    // What the status route shows of cuelist `id` (needs no lock).
    auto shown = [&](int32_t id) {
        for (const auto &c : playlists_->statusView()->cuelists)
            if (c.Id == id) return c.Status;
        return std::string("?");
    };
    // Reads of the store go through the API lock, like every change of it.
    auto state = [&] {
        return vx::app::apiTasks().run([&] {
            return status(1) + " " + status(2) + " " + status(3) + " " + std::to_string(playlists_->Playing) + " " +
                   std::to_string(unique());
        });
    };
    const std::string before = listFile();
    {
        // The loss is seen while a locked handler runs; a play made under that
        // same lock, after the loss, reaches a new player and keeps playing.
        vx::app::ApiLockGuard held;
        fake_.reset();
        ASSERT_TRUE(sandbox_test::wait_until([&] { return render->Losses() == 1; }, std::chrono::seconds(30)));
        fake_ = std::make_unique<FakeRenderer>("com.vomiratest.PlayerRender");
        ASSERT_TRUE(fake_->ok());
        ASSERT_EQ(play(2).code, 200);
    }
    ASSERT_TRUE(sandbox_test::wait_until([&] { return shown(1) == "idle"; }, std::chrono::seconds(30)));
    EXPECT_EQ(state(), "idle play idle 1 0");
    EXPECT_NE(listFile(), before);
    EXPECT_NE(listFile().find("\"Id\":1,\"Name\":\"\",\"Items\":0,\"Icon\":\"undefined.png\",\"Loop\":true,\"Status\":\"idle\""),
              std::string::npos)
        << listFile();
    EXPECT_FALSE(sandbox_test::wait_for_syslog("[Renders::rendererLost] Renderer left the bus, its cuelists are idle "
                                               "(name:R, service:com.vomiratest.PlayerRender, cuelists:[")
                     .empty());
    // No call went to the new player for the lost cuelists; it got the zones first.
    EXPECT_EQ(calls(), (std::vector<std::string>{"init_zones", "play_playlist 2"}));

    // The second loss ends what was played since the first.
    fake_.reset();
    ASSERT_TRUE(sandbox_test::wait_until([&] { return shown(2) == "idle"; }, std::chrono::seconds(30)));
    EXPECT_EQ(render->Losses(), 2u);
    EXPECT_EQ(state(), "idle idle idle 0 0");
}

} // namespace
