#pragma once

// How the playback components reach one another where one of them only knows
// an interface: the zones see the cuelist store as a ZoneStore, the archive
// import sees the renderers and zones as ImportPeers.

#include "playback/playlists.h"
#include "playback/zones.h"

namespace vx {

class Renders;

class PlaybackLinks : public ZoneStore, public ImportPeers {
public:
    PlaybackLinks(Playlists *playlists, Renders *renders) : playlists_(playlists), renders_(renders) {}
    void SetZones(Zones *zones) { zones_ = zones; }

    int PlayingCount() override { return playlists_->Playing; }
    Error InitializeZones(const std::vector<Zone> &zones) override;
    Error AddZone(int32_t id) override { return playlists_->AddZone(id); }
    Error RemoveZone(int32_t id) override { return playlists_->RemoveZone(id); }
    Error RemoveAllZones() override { return playlists_->RemoveAllZones(); }

    Error StopActiveRenderer(bool &noActive) override;
    Error LoadZones() override;

private:
    Playlists *playlists_;
    Renders *renders_;
    Zones *zones_ = nullptr;
};

} // namespace vx
