#pragma once

// The start-up repair of takes (corvid/cue_takes.h) under any marker text, any take
// bytes and any durable note. An input is the marker's text, the note and the take's
// bytes, joined by "|~|" (a missing part is empty; no note when it is empty). In the
// marker and the note, %T stands for the take's path, %O for a second take's, %S for
// a state file's, %D for the data directory and %E for the takes directory; in the
// note %L stands for the take's size. The data directory holds, besides the two takes
// and the state file, the traps a damaged card may name: a link among the takes to the
// state file, a cuelist directory that links outside, a second name of the state
// file, a FIFO, a cuelist directory, a file deeper down, a copied cue outside the takes
// directory. The server's start and then the recorder's repair the marker's take; then
// a start finds nothing to do. What must hold:
//  - the take the marker names (by a path without "." or "..", without a link on the
//    way, of one of the two takes) may be cut, and only it: every other file keeps its
//    bytes and its note; a marker that is not whole, or names anything else, changes
//    no file;
//  - the kept take is a prefix of what it was, never longer, and ends at the end of a
//    whole record; where the take was whole records and a torn tail (no record holding
//    an Art-Net id in its slots), what is kept is whole records, and at least those that
//    the note put on the card;
//  - the recorder's repair changes no byte the server's kept, and leaves no note;
//  - the server leaves the marker, the recorder drops it.

#include "fuzz/fuzz_driver.h"

#include <string>
#include <vector>

namespace take_repair_fuzz {

std::vector<std::string> seeds();
std::vector<std::string> tokens();
std::string check(const std::string& input);

} // namespace take_repair_fuzz
