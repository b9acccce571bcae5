#pragma once

// The player control: play, pause, stop, toggle, brightness and speed boost of
// cuelists through the active renderer, with the store's status fields kept
// in step; the status route the front end polls; the replay at start-up; and
// the schedule routes.

#include "http/request.h"
#include "util/error.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace vx {

class Grabber;
class Playlists;
class Renders;
class Status;

class Player {
public:
    // Seeds the random numbers of "UpdateUID" with the current time.
    Player(Grabber *grabber, Playlists *playlists, Renders *renders, Status *status);

    // Replays the cuelists left playing without a schedule; scheduled ones
    // become idle (their schedule decides), and the player stops every
    // cuelist that is not replayed and whose schedule range does not run now
    // (all at once when nothing goes on playing).
    Error Load();

    // Operations by cuelist id (routes, trigger tasks, scheduled jobs); the
    // caller holds the API lock.
    Error PlayPlaylistId(int32_t id);
    Error StopPlaylistId(int32_t id);
    Error TogglePlaylistId(int32_t id);
    Error SmartPlay(int32_t id);
    Error SetPlaylistBrightnessValue(int32_t id, int64_t value);
    Error SetPlaylistSpeedBoostValue(int32_t id, int64_t value);

    // Routes.
    void PlayPlaylist(http::ResponseWriter &w, http::Request &r);
    void PausePlaylist(http::ResponseWriter &w, http::Request &r);
    void StopPlaylist(http::ResponseWriter &w, http::Request &r);
    void SetPlaylistBrightness(http::ResponseWriter &w, http::Request &r);
    void SetPlaylistSpeedBoost(http::ResponseWriter &w, http::Request &r);
    void Stop(http::ResponseWriter &w, http::Request &r);
    // GET /player/status: runs without the API lock.
    void Status(http::ResponseWriter &w, http::Request &r);
    void Schedule(http::ResponseWriter &w, http::Request &r);
    void ScheduleReload(http::ResponseWriter &w, http::Request &r);

    Playlists *playlists() const { return playlists_; }
    Renders *renders() const { return renders_; }

private:
    Grabber *grabber_;
    Playlists *playlists_;
    Renders *renders_;
    vx::Status *status_;
    std::mutex randMu_;
    std::mt19937_64 rand_;
};

} // namespace vx
