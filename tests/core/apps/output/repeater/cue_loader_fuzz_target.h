#pragma once

// The player's cue loader under mutated cue files. An input is two bytes of
// effect settings (frame rate, packets per frame, one cue or the same cue
// twice) and the cue file. The loader's queue is compared with what the
// loading rules give from the file's records: every ArtDmx in wire form with
// its 15-bit universe, the delay of each packet (timing records, frame ends at
// a fixed rate, 30 ms after a cue's last packet), the end of loading at a cue
// that fails, and the memory estimate, exact for a cue this short.

#include <string>
#include <vector>

namespace framecast_fuzz {

std::vector<std::string> cueSeeds();
std::vector<std::string> cueTokens();
std::string checkCue(const std::string &input);

} // namespace framecast_fuzz
