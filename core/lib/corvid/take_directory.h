#pragma once
// Where the recorder's takes lie, and the one way the start-up repair opens a take:
// a file that a marker names is cut only when it is a take of that directory, so a
// damaged marker can never cut a state file or anything else of the device.

#include <string>

namespace corvid {
namespace takes {

// The takes directory of a data directory, as the server records into it: the "path"
// member of cfg/grabber.json, read by the server's rules for that file (the member by
// its exact key or, failing that, in any letter case; null keeps the default; a member
// of the wrong type, or a file that is missing, unreadable or no JSON object, leaves
// the default), else data_dir + "/effects".
std::string takes_directory(const std::string& data_dir);

// Opens `path` with `flags` when it names a take of `takes_dir`: a regular file with
// one link, <takes_dir>/<cuelist id>/<name> as the recording route makes it (the id in
// digits, the name of letters, digits, '_' and '-'), reached without a symbolic link
// below `takes_dir` and without a "." or ".." element. The descriptor is
// close-on-exec; -1 on failure, and then `is_take` tells whether path names a take at
// all (errno ENOENT: the take is gone; another errno: it could not be opened).
int open_take(const std::string& takes_dir, const std::string& path, int flags, bool& is_take);
// The same for a take that lies at one fixed path (the pixel-map grab): a clean
// absolute path whose last step is no link.
int open_fixed_take(const std::string& take, int flags, bool& is_take);

} // namespace takes
} // namespace corvid
