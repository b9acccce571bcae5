#pragma once

// The player control as the trigger tasks see it.

#include "capture/trigger_tasks.h"

namespace vx {

class Player;

class PlayerPlayback : public PlaybackControl {
public:
    explicit PlayerPlayback(Player *player) : player_(player) {}
    Error PlayPlaylistId(int id) override;
    Error StopPlaylistId(int id) override;
    Error TogglePlaylistId(int id) override;

private:
    Player *player_;
};

} // namespace vx
