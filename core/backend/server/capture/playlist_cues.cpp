/*
 * Answers the recording routes' questions about a cuelist from the playlist store, passing on its
 * errors.
 */
#include "capture/playlist_cues.h"

#include "playback/playlists.h"

namespace vx {

Error PlaylistCues::CuelistExists(int id) {
    std::shared_ptr<Playlist> pl;
    return store_->Get(id, pl);
}

Error PlaylistCues::CuelistCues(int id, std::vector<CueRef> &out) {
    std::shared_ptr<Playlist> pl;
    if (Error e = store_->Get(id, pl)) return e;
    std::vector<Effect> *effects = nullptr;
    if (Error e = pl->GetEffects(effects)) return e;
    // Cleared after both lookups have succeeded, so an error leaves the caller's list as it was.
    out.clear();
    if (effects)
        for (const Effect &e : *effects) out.push_back({e.Id, e.Path});
    return {};
}

} // namespace vx
