#include "playback/player.h"

#include "playback/playlists.h"
#include "playback/range_replay.h"
#include "playback/renders.h"
#include "playback/scheduler.h"
#include "response.h"
#include "status.h"
#include "util/json.h"
#include "util/number.h"
#include "util/syslog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <chrono>

namespace vx {

namespace {

// One cuelist of the status reply.
struct StatusCuelist {
    int32_t brightness = 0;
    int32_t id = 0;
    int32_t speedBoost = 0;
    std::string status;
};

template <class V>
void fields(V &v, StatusCuelist &c) {
    v("brightness", c.brightness);
    v("id", c.id);
    v("speedBoost", c.speedBoost);
    v("status", c.status);
}

struct StatusReply {
    int64_t UpdateUID = 0;
    std::string Renderer;
    std::string state;
    std::optional<std::vector<StatusCuelist>> cuelists; // null when the store is empty
};

template <class V>
void fields(V &v, StatusReply &s) {
    v("UpdateUID", s.UpdateUID);
    v("Renderer", s.Renderer);
    v("state", s.state);
    v("cuelists", s.cuelists);
}

// A path number as an id; false (a failure of the route) on overflow.
bool pathId(http::Request &r, const char *name, int32_t &out) { return parseInt32(r.var(name), out); }

// A path level ([0-9]+ by the pattern) as a 64-bit number, clamped later;
// false on overflow.
bool pathLevel(http::Request &r, const char *name, int64_t &out) {
    const std::string &text = r.var(name);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0;
}

} // namespace

Player::Player(Grabber *grabber, Playlists *playlists, Renders *renders, vx::Status *status)
    : grabber_(grabber), playlists_(playlists), renders_(renders), status_(status),
      rand_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {
    (void)grabber_;
}

Error Player::Load() {
    Render *render = nullptr;
    if (renders_->GetActiveRenderer(render)) return Error("Failed to get active renderer");
    // The player outlives a server that dies, and may play what the server
    // told it just before and never recorded: after the load it plays exactly
    // what the status says plays. A cuelist left playing without a schedule
    // plays on (a play of what plays changes nothing); everything else is
    // stopped, but for a cuelist whose schedule range runs now, which its job
    // plays at its first tick. When nothing is to go on playing, one stop of
    // everything does it, also for what the store no longer knows.
    std::vector<int32_t> replay, stop;
    bool keep = false;
    (void)playlists_->Enumerate([&](Playlist &pl) -> Error {
        const bool scheduled = pl.IsScheduled();
        log::printf("[Player::Load] Playlist %s (id:%d, status:%s, scheduled:%t)", log::clientText(pl.Name), pl.Id,
                    pl.Status, scheduled);
        if (pl.Status == "play" && !scheduled) {
            replay.push_back(pl.Id);
            return {};
        }
        if (pl.Status == "play") (void)playlists_->StopPlaylist(pl.Id);
        if (RangeReplay::InRange(pl))
            keep = true;
        else
            stop.push_back(pl.Id);
        return {};
    });
    if (replay.empty() && !keep) {
        if (render->Stop()) return Error("Failed to stop playlist");
        return {};
    }
    // What does not play again is idle in the store too.
    auto idleFrom = [&](std::size_t first) {
        for (std::size_t i = first; i < replay.size(); ++i) (void)playlists_->StopPlaylist(replay[i]);
    };
    // The show comes back first; the stops of what the store holds idle (one call
    // each, many on a large store) follow.
    Error failed;
    for (std::size_t i = 0; i < replay.size(); ++i) {
        std::shared_ptr<Playlist> pl;
        if (playlists_->Get(replay[i], pl)) continue;
        bool refused = false;
        if (!render->PlayPlaylist(replay[i], &pl->playedBy, &refused)) continue;
        log::printf("[Player::Load] Can't play playlist again (id:%d, refused:%t)", replay[i], refused);
        failed = Error("Failed to play playlist");
        // A player that does not answer gets no more calls.
        if (!refused) {
            idleFrom(i);
            return failed;
        }
        (void)playlists_->StopPlaylist(replay[i]);
    }
    for (int32_t id : stop)
        if (render->StopPlaylist(id)) return Error("Failed to stop playlist");
    return failed;
}

Error Player::PlayPlaylistId(int32_t id) {
    Render *render = nullptr;
    if (renders_->GetActiveRenderer(render)) return Error("Failed to get active renderer");
    std::shared_ptr<Playlist> pl;
    if (playlists_->Get(id, pl)) return Error("Failed to get playlist");
    if (pl->Unique && playlists_->UniquePlaylist) {
        // Best effort: the previous unique cuelist (this one too) starts over.
        const int32_t previous = playlists_->UniquePlaylist->Id;
        if (Error e = StopPlaylistId(previous))
            log::printf("[Player::PlayPlaylistId] Can't stop unique playlist (id:%d, err:%v)", previous, e);
    }
    // The player that answers owns the play: only its loss ends it.
    std::string playedBy;
    if (render->PlayPlaylist(id, &playedBy)) return Error("Failed to play playlist");
    pl->playedBy = playedBy;
    pl->playedBySchedule = false;
    if (playlists_->PlayPlaylist(id)) return Error("Failed to update playlists");
    return {};
}

Error Player::StopPlaylistId(int32_t id) {
    Render *render = nullptr;
    if (renders_->GetActiveRenderer(render)) return Error("Failed to get active renderer");
    if (render->StopPlaylist(id)) return Error("Failed to stop playlist in renderer");
    if (playlists_->StopPlaylist(id)) return Error("Failed to update playlists");
    return {};
}

Error Player::TogglePlaylistId(int32_t id) {
    std::shared_ptr<Playlist> pl;
    if (playlists_->Get(id, pl)) return Error("Failed to get playlist");
    if (pl->Status == "idle") {
        if (Error e = PlayPlaylistId(id)) {
            log::printf("[Player::TogglePlaylistId] %v", e);
            return Error("Failed to play playlist");
        }
        return {};
    }
    if (Error e = StopPlaylistId(id)) {
        log::printf("[Player::TogglePlaylistId] %v", e);
        return Error("Failed to stop playlist");
    }
    return {};
}

Error Player::SmartPlay(int32_t id) {
    // Stopping rewrites the list but never changes the set of cuelists.
    std::vector<int32_t> playingUnique;
    (void)playlists_->Enumerate([&](Playlist &pl) -> Error {
        if (pl.Unique && pl.Status == "play") playingUnique.push_back(pl.Id);
        return {};
    });
    for (int32_t other : playingUnique)
        if (Error e = StopPlaylistId(other)) return e;
    if (Error e = PlayPlaylistId(id)) return e;
    // Only the scheduled jobs play this way.
    std::shared_ptr<Playlist> pl;
    if (!playlists_->Get(id, pl)) pl->playedBySchedule = true;
    return {};
}

Error Player::SetPlaylistBrightnessValue(int32_t id, int64_t value) {
    const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(value, 0, 100));
    if (renders_->SetPlaylistBrightness(id, v)) return Error("Failed to set brightness in renderers");
    if (playlists_->SetPlaylistBrightness(id, v)) return Error("Failed to set brightness in playlist");
    return {};
}

Error Player::SetPlaylistSpeedBoostValue(int32_t id, int64_t value) {
    const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(value, 0, 100));
    if (renders_->SetPlaylistSpeedBoost(id, v)) return Error("Failed to set speed boost in renderers");
    if (playlists_->SetPlaylistSpeedBoost(id, v)) return Error("Failed to set speed boost in playlist");
    return {};
}

// ---- routes ----

namespace {
// A route's answer: empty 200, or its one failure message (the cause logged).
void answer(http::ResponseWriter &w, const char *op, const Error &e, const char *failure) {
    Response res(w);
    if (e) {
        log::printf("[Player::%s] %v", op, e);
        return res.Send(500, failure);
    }
    res.Finish();
}

const Error kBadPath("Path number has incorrect syntax");
} // namespace

void Player::PlayPlaylist(http::ResponseWriter &w, http::Request &r) {
    int32_t id = 0;
    answer(w, "PlayPlaylist", pathId(r, "pl", id) ? PlayPlaylistId(id) : kBadPath, "Failed to play playlist");
}

void Player::PausePlaylist(http::ResponseWriter &w, http::Request &r) {
    int32_t id = 0;
    Render *render = nullptr;
    Error e;
    if (!pathId(r, "pl", id))
        e = kBadPath;
    else if (renders_->GetActiveRenderer(render))
        e = Error("Failed to get active renderer");
    else if (Error pe = render->PausePlaylist(id))
        e = pe;
    else
        e = playlists_->PausePlaylist(id);
    answer(w, "PausePlaylist", e, "Failed to pause playlist");
}

void Player::StopPlaylist(http::ResponseWriter &w, http::Request &r) {
    int32_t id = 0;
    answer(w, "StopPlaylist", pathId(r, "pl", id) ? StopPlaylistId(id) : kBadPath, "Failed to stop playlist");
}

void Player::SetPlaylistBrightness(http::ResponseWriter &w, http::Request &r) {
    int32_t id = 0;
    int64_t value = 0;
    answer(w, "SetPlaylistBrightness",
           pathId(r, "pl", id) && pathLevel(r, "brightness", value) ? SetPlaylistBrightnessValue(id, value) : kBadPath,
           "Failed to set brightness");
}

void Player::SetPlaylistSpeedBoost(http::ResponseWriter &w, http::Request &r) {
    int32_t id = 0;
    int64_t value = 0;
    answer(w, "SetPlaylistSpeedBoost",
           pathId(r, "pl", id) && pathLevel(r, "speed_boost", value) ? SetPlaylistSpeedBoostValue(id, value) : kBadPath,
           "Failed to set speed boost");
}

void Player::Stop(http::ResponseWriter &w, http::Request &) {
    Render *render = nullptr;
    Error e;
    if (renders_->GetActiveRenderer(render))
        e = Error("Failed to get active renderer");
    else if (Error se = render->Stop())
        e = se;
    else
        e = playlists_->StopAllPlaylists();
    answer(w, "Stop", e, "Failed to stop all playlists");
}

void Player::Status(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    StatusReply reply;
    // No API lock: the store's status view and the status record need none,
    // so the poll of every front end never waits for a locked handler.
    if (playlists_->IsUpdated.exchange(false)) {
        std::lock_guard<std::mutex> g(randMu_);
        status_->SetUpdateUID(std::uniform_int_distribution<int64_t>(0, 429496727)(rand_));
    }
    const std::shared_ptr<const StatusView> view = playlists_->statusView();
    reply.UpdateUID = status_->UpdateUID();
    reply.Renderer = status_->Renderer();
    reply.state = view->Playing > 0 ? "play" : "stop";
    if (!view->cuelists.empty()) {
        reply.cuelists.emplace();
        for (const StatusView::Cuelist &c : view->cuelists)
            reply.cuelists->push_back({c.Brightness, c.Id, c.SpeedBoost, c.Status});
    }
    w.setHeader("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(json::encode(reply));
}

void Player::Schedule(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    int32_t id = 0;
    if (!pathId(r, "pl", id)) {
        log::printf("[Player::Schedule] Playlist ID has incorrect syntax (%s)", log::clientText(r.var("pl")));
        return res.Send(500, "Failed to schedule playlist");
    }
    int32_t repeat = 0;
    if (!parseInt32(r.var("repeat"), repeat)) return res.Send(400, "Schedule, Incorrect Repeat");
    std::shared_ptr<Playlist> pl;
    if (playlists_->Get(id, pl)) return res.Sendf(400, "Schedule, %s", "Incorrect cuelist ID");
    if (Error e = ScheduleCuelist(*pl, r.var("start_time"), r.var("stop_time"), repeat, r.formValue("repeatMonth")))
        return res.Send(400, e.message());
    res.Finish();
}

void Player::ScheduleReload(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    Error failed = playlists_->Enumerate([](Playlist &pl) { return pl.ReSchedule(); });
    if (failed) return res.Sendf(400, "Reload failed, %v", failed);
    res.Finish();
}

} // namespace vx
