#pragma once

// The archive walk under mutated tar streams. An input is a tar stream; it is
// compressed as an upload would be, walked, and listed by GNU tar. Where the
// walk finds the archive fit to unpack and tar reads it whole (the import asks
// both), they must agree: the members tar lists are the walk's members with the
// same kinds (regular files and directories only), the walk's other entries
// being directories that those names imply.

#include "fuzz/fuzz_driver.h"

#include <string>
#include <vector>

namespace vx::fuzz {

std::vector<std::string> archiveSeeds();
std::vector<std::string> archiveTokens();
std::string checkArchive(const std::string &tarStream);

} // namespace vx::fuzz
