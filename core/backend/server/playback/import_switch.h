#pragma once

// The switch of an archive import from the old show to the new one, whole
// across a crash at any instant. In the import's staging directory, next/
// gets for each directory the archive holds a new tree: hard links to the old
// tree's files with the archive's checked entries moved over them. Once it is
// all on the card, the file "switch" is written; then each old tree moves to
// previous/ and the new one into its place. A start-up that finds "switch"
// finishes the moves; a staging directory without it is removed, and the data
// directory still holds the old show.

#include "playback/archive.h"
#include "util/error.h"

#include <set>
#include <string>

namespace vx::archive {

// Builds next/<name> in `staging`: the tree `name` of `dataDir` as hard links
// (writers' temporary files left out), then the checked entries of
// unpacked/<name> moved over it (moveChecked). Nothing is done when the
// archive holds no `name`.
Error prepareTree(const std::string &dataDir, const std::string &staging, const std::string &name,
                  const Listing &allowed);

// Flushes the new trees, marks the switch and moves every tree of next/ into
// `dataDir`, the old ones to previous/.
Error switchTrees(const std::string &dataDir, const std::string &staging);

// Start-up: finishes the switch of every staging directory of `dataDir` that
// is marked for it. The names of those it could not finish are returned: they
// hold the show and must stay; the caller removes the other ones.
std::set<std::string> settleSwitches(const std::string &dataDir);

// Whether `entry` of the data directory is an import's staging directory.
bool isStagingName(const std::string &entry);

} // namespace vx::archive
