#pragma once

// A cuelist that its schedule's range played and that became idle because its
// player left the bus plays again, on a new player, while the range lasts. A
// player that dies again soon after waits a growing pause before the next try.
// Cuelists that a user or a trigger played stay idle.

#include "bus/service_keeper.h"
#include "util/error.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

class Player;
class Playlist;
class Playlists;

class RangeReplay {
public:
    RangeReplay(Playlists *playlists, std::function<Player *()> player, const std::string &service);

    Error Start();
    // Under the API lock: what the loss of the player `owner` made idle.
    void Idled(const std::string &owner, const std::vector<int32_t> &ids);

    // True when the cuelist has a range job and now lies inside its range.
    static bool InRange(Playlist &pl);

private:
    Error replay();

    Playlists *const playlists_;
    const std::function<Player *()> player_;
    std::mutex m_;
    std::vector<int32_t> pending_;
    bus::ServiceKeeper keeper_;
};

} // namespace vx
