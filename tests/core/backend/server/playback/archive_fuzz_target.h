#pragma once

// The archive walk under mutated tar streams. An input is a tar stream; it is
// compressed as an upload would be, walked, and listed by GNU tar. A walk that
// finds the archive fit to unpack must agree with tar: tar reads it whole, and
// the members tar lists are the walk's members with the same kinds (regular
// files and directories only), its other entries being directories that those
// names imply. Where tar cannot read the archive, the walk must not pass it.

#include "fuzz/fuzz_driver.h"

#include <string>
#include <vector>

namespace vx::fuzz {

std::vector<std::string> archiveSeeds();
std::vector<std::string> archiveTokens();
std::string checkArchive(const std::string &tarStream);

} // namespace vx::fuzz
