/*
 * Passes calls that arrive through the three interfaces on to the playback component that does the
 * work. The zones, the player and the grabber are set after construction, so their pointers are
 * checked before use.
 */
#include "playback/links.h"

#include "capture/grabber.h"
#include "playback/player.h"
#include "playback/renders.h"

namespace vx {

Error PlaybackLinks::InitializeZones(const std::vector<Zone> &zones) {
    std::vector<int32_t> ids;
    ids.reserve(zones.size());
    for (const auto &z : zones) ids.push_back(z.id);
    return playlists_->InitializeZones(ids);
}

Error PlaybackLinks::StopActiveRenderer(bool &noActive) {
    Render *render = nullptr;
    // An Error converts to true when it holds a failure, so a failed lookup sets noActive and
    // render is not touched.
    noActive = static_cast<bool>(renders_->GetActiveRenderer(render));
    if (noActive) return {};
    return render->Stop();
}

Error PlaybackLinks::LoadZones() {
    if (!zones_) return Error("zones are not loaded");
    return zones_->Load();
}

Error PlaybackLinks::StopPlaying(int32_t id) {
    Render *render = nullptr;
    // Without an active renderer nothing plays it: only its status goes.
    if (!player_ || renders_->GetActiveRenderer(render)) return playlists_->StopPlaylist(id);
    return player_->StopPlaylistId(id);
}

Error PlaybackLinks::StopRecordingInto(const std::function<bool(const std::string &file)> &into) {
    return grabber_ ? grabber_->StopRecordingInto(into) : Error();
}

} // namespace vx
