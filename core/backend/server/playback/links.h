#pragma once

// How the playback components reach one another where one of them only knows
// an interface: the zones see the cuelist store as a ZoneStore, the archive
// import sees the renderers and zones as ImportPeers, the cuelist delete sees
// the player control and the recorder client as CuelistUsers.

#include "playback/playlists.h"
#include "playback/zones.h"

namespace vx {

class Grabber;
class Player;
class Renders;

class PlaybackLinks : public ZoneStore, public ImportPeers, public CuelistUsers {
public:
    PlaybackLinks(Playlists *playlists, Renders *renders) : playlists_(playlists), renders_(renders) {}
    void SetZones(Zones *zones) { zones_ = zones; }
    void SetPlayer(Player *player) { player_ = player; }
    void SetGrabber(Grabber *grabber) { grabber_ = grabber; }

    int PlayingCount() override { return playlists_->Playing; }
    Error InitializeZones(const std::vector<Zone> &zones) override;
    Error AddZone(int32_t id) override { return playlists_->AddZone(id); }
    Error RemoveZone(int32_t id) override { return playlists_->RemoveZone(id); }
    Error RemoveAllZones() override { return playlists_->RemoveAllZones(); }

    Error StopActiveRenderer(bool &noActive) override;
    Error LoadZones() override;

    Error StopPlaying(int32_t id) override;
    Error StopRecordingInto(const std::function<bool(const std::string &file)> &into) override;

private:
    Playlists *playlists_;
    Renders *renders_;
    Zones *zones_ = nullptr;
    Player *player_ = nullptr;
    Grabber *grabber_ = nullptr;
};

} // namespace vx
