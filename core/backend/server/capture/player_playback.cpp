/*
 * Forwards each playback action of the trigger tasks to the player unchanged and hands back its
 * error.
 */
#include "capture/player_playback.h"

#include "playback/player.h"

namespace vx {

Error PlayerPlayback::PlayPlaylistId(int id) { return player_->PlayPlaylistId(id); }
Error PlayerPlayback::StopPlaylistId(int id) { return player_->StopPlaylistId(id); }
Error PlayerPlayback::TogglePlaylistId(int id) { return player_->TogglePlaylistId(id); }

} // namespace vx
