#pragma once

// The MIDI reader under mutated input. An input is a run of reads, each a
// size byte (1 to 4 bytes follow) and the bytes read; each read goes through
// the reader and must give what the MIDI rules give: the first status byte's
// note-on (key 3, the note) or control change (key 4, 40 or the controller,
// the value) when both its data bytes follow within the read, else nothing.

#include <string>
#include <vector>

namespace trigwatch_fuzz {

std::vector<std::string> midiSeeds();
std::string checkMidi(const std::string& input);

} // namespace trigwatch_fuzz
