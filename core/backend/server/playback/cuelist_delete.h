#pragma once

// Deleting a cuelist so that a crash at any instant leaves it whole or gone.
// A note first names the files the delete removes; rewriting the list file
// without the cuelist is the point of no return; the files go after it, and
// the note last. At start-up a note whose cuelist is still listed is dropped
// (the delete never happened) and one whose cuelist is gone finishes the
// removal.

#include "util/error.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vx::cuelist {

// Writes the note of deleting cuelist `id`, whose effects name the cue files
// `cues` (relative to the data directory).
Error writeDeleteNote(int32_t id, const std::vector<std::string> &cues);

// Drops the note of cuelist `id`: its delete did not happen.
void dropDeleteNote(int32_t id);

// The step of removeDeleted that failed.
enum class DeleteStep { None, Cues, Directory, File };

// Removes what a deleted cuelist leaves: the cue files `cues`, effects/<id>
// and playlists/<id>.json (missing ones count as removed), then its note. The
// first failure ends it with the note kept, so that the next start tries again.
Error removeDeleted(int32_t id, const std::vector<std::string> &cues, DeleteStep &failed);

// Start-up, before the list is loaded: settles every note by the ids of the
// list file, `listed` (nothing is done when the list cannot be read, null),
// and removes the temporaries of killed note writes.
void settleDeletes(const std::set<int32_t> *listed);

} // namespace vx::cuelist
