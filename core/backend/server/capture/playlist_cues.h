#pragma once

// The cuelist store as the recording routes see it.

#include "capture/grabber.h"

namespace vx {

class Playlists;

class PlaylistCues : public CuelistSource {
public:
    explicit PlaylistCues(Playlists *store) : store_(store) {}
    Error CuelistExists(int id) override;
    Error CuelistCues(int id, std::vector<CueRef> &out) override;

private:
    Playlists *store_;
};

} // namespace vx
