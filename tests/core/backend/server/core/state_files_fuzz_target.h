#pragma once

// The server's state-file loaders under mutated files: cfg/frontend.json
// (Config), zones/zones.json (Zones) and cfg/nodes.json (Nodes, with its node
// list). An input is a file text that each loader reads in turn; what each
// takes is compared with the reading rules of the server's JSON files: members
// matched by exact key or, failing that, by key in any letter case, absent
// members keep their defaults, a member of the wrong type or an integer out of
// range refuses the file, null leaves a value as it was (and empties a list).

#include "fuzz/fuzz_driver.h"

#include <string>
#include <vector>

namespace vx::fuzz {

std::vector<std::string> stateFileSeeds();
std::vector<std::string> stateFileTokens();
std::string checkStateFiles(const std::string &text);

} // namespace vx::fuzz
