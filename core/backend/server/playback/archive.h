#pragma once

// Checking a gzip-compressed tar archive before anything of it is unpacked,
// and moving checked entries of an unpacked tree into place.

#include "util/error.h"

#include <cstdint>
#include <map>
#include <string>

namespace vx::archive {

// What a walk over the archive found: every member by its name (without a
// trailing "/"), 'f' for a regular file and 'd' for a directory, with the
// directories implied by the members' names.
struct Listing {
    std::map<std::string, char> entries;
    uint64_t bytes = 0; // unpacked tar stream, headers included
};

// Limits of a walk.
struct Limits {
    uint64_t maxBytes = 0;       // unpacked size of the whole stream
    uint64_t maxMembers = 100000;
};

// Outcome of a walk: Ok, a stream that is not a whole gzip-compressed tar
// (truncated, corrupt, bad header checksum), or a member that may not be
// unpacked (a link, a device, a name outside the four directories, "..", an
// absolute name, or beyond the limits).
enum class Verdict { Ok, Corrupt, Refused };

// Reads the whole compressed file (without unpacking anything) and checks
// every member: only regular files and directories, relative names without
// "." or ".." elements whose first element is playlists, effects, zones or
// cues. `why` tells the reason of a failure.
Verdict walk(const std::string &gzPath, const Limits &limits, Listing &out, std::string &why);

// Moves the entry `name` of directory `fromDir` into `toDir`, recursively for
// a directory: only entries that `allowed` lists with the same kind, and no
// writer's temporary file (files::isTemp); regular files replace files of
// the same name; directories are merged. No link is
// followed on either side; a target that is not of the entry's kind fails.
Error moveChecked(const std::string &fromDir, const std::string &toDir, const std::string &name,
                  const Listing &allowed);

// Free space of the file system holding `dir`, in bytes (0 when unknown).
uint64_t freeBytes(const std::string &dir);

} // namespace vx::archive
