/*
 * Idled gathers the ids to play again in pending_ and reports the lost owner to keeper_; the
 * callback registered with keeper_ runs replay, which takes the whole list and works through it as
 * a task of app::apiTasks(). Things may change between the two, so replay checks status and range
 * afresh. m_ guards pending_ alone and is not held while a player is called.
 */
#include "playback/range_replay.h"

#include "playback/player.h"
#include "playback/playlists.h"
#include "playback/scheduler.h"
#include "util/api_tasks.h"
#include "util/app.h"
#include "util/syslog.h"

#include <algorithm>

namespace vx {

RangeReplay::RangeReplay(Playlists *playlists, std::function<Player *()> player, const std::string &service)
    : playlists_(playlists), player_(std::move(player)), keeper_(app::bus(), service, false) {
    keeper_.OnStarted([this] { return replay(); });
}

Error RangeReplay::Start() { return keeper_.Start(false); }

// A null scheduler, or one of another type, makes the cast yield null and the answer false;
// otherwise one Range worker that has not stopped and stands AtStart or Inside is enough.
bool RangeReplay::InRange(Playlist &pl) {
    auto *jobs = dynamic_cast<Scheduler *>(pl.scheduler.get());
    if (!jobs) return false;
    for (const auto &w : jobs->Workers()) {
        if (w->Kind() != JobKind::Range || w->stopped()) continue;
        // The clock, not the last tick: every load of the list and every
        // edit of the effects makes new workers, which tick a second later.
        const int where = w->PositionNow();
        if (where == sched::AtStart || where == sched::Inside) return true;
    }
    return false;
}

void RangeReplay::Idled(const std::string &owner, const std::vector<int32_t> &ids) {
    bool any = false;
    for (int32_t id : ids) {
        std::shared_ptr<Playlist> pl;
        if (playlists_->Get(id, pl) || !pl->playedBySchedule || !InRange(*pl)) continue;
        log::printf("[RangeReplay::Idled] Cuelist %d played by its schedule, its range lasts: it plays again", id);
        std::lock_guard<std::mutex> g(m_);
        if (std::find(pending_.begin(), pending_.end(), id) == pending_.end()) pending_.push_back(id);
        any = true;
    }
    if (any) keeper_.Lost(owner);
}

Error RangeReplay::replay() {
    return app::apiTasks().run([this]() -> Error {
        std::vector<int32_t> ids;
        {
            std::lock_guard<std::mutex> g(m_);
            ids.swap(pending_);
        }
        Player *player = player_();
        Error first;
        for (int32_t id : ids) {
            std::shared_ptr<Playlist> pl;
            // Played or stopped since, or the range is over: nothing to do.
            if (playlists_->Get(id, pl) || pl->Status != "idle" || !InRange(*pl)) continue;
            Error e = player ? player->SmartPlay(id) : Error("Player not loaded");
            if (!e) {
                log::printf("[RangeReplay::replay] Cuelist %d plays again", id);
                continue;
            }
            log::printf("[RangeReplay::replay] Cuelist %d can't play again (err:%v)", id, e);
            // A failed id waits for the next run while the others still get their turn: if 3 plays
            // and 5 and 8 fail, pending_ gains 5 and 8 and the error of 5 is returned.
            std::lock_guard<std::mutex> g(m_);
            pending_.push_back(id);
            if (!first) first = e;
        }
        return first;
    });
}

} // namespace vx
