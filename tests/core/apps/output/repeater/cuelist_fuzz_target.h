#pragma once

// The player's cuelist files under mutated input: one text is written as both
// playlists/playlists.json and the cuelist's effects file, read with the
// player's parser, and compared with what the rules of the cuelist files give:
// the record's settings, which effects are refused, their play order, frame
// rate and packets per frame, their accepted outputs (universe, a dotted
// address of four decimal octets, port) and universe zones.

#include <string>
#include <vector>

namespace framecast_fuzz {

std::vector<std::string> cuelistSeeds();
std::vector<std::string> cuelistTokens();
std::string checkCuelist(const std::string &text);

// Quiets the player's logger: a fuzz run logs nothing.
void quietLogger();

} // namespace framecast_fuzz
