#pragma once

// File helpers for state files and uploads.

#include "util/error.h"

#include <string>
#include <sys/types.h>

namespace vx::files {

// Writes `data` whole into a temporary file in the same directory, flushes it
// (fsync), gives it `mode` less the process's file-creation mask (0666 becomes
// 0644 under the usual 022) and renames it over `path`; on any failure the old
// file stays and the temporary file is removed.
Error writeAtomic(const std::string &path, const std::string &data, mode_t mode);

// Creates a new temporary file ".<name>.<random>" in an open directory with
// `mode` (the umask applies), without following links; its name goes to
// `tmp`. -1 with errno set on failure.
int createTempAt(int dirfd, const std::string &name, mode_t mode, std::string &tmp);

// As writeAtomic, for the entry `name` of an open directory: the temporary
// file is created there with `mode` (the umask applies) without following
// links, and renamed over `name` within that directory.
Error writeAtomicAt(int dirfd, const std::string &name, const std::string &data, mode_t mode,
                    const std::string &shownPath);

// Writes all of `data` to an open descriptor, retrying short writes and EINTR;
// answers false with errno set on failure (0 for a write that made no progress).
bool writeAll(int fd, const std::string &data);

// Creates or truncates `path` with `mode` less the file-creation mask (also
// when it exists already) and writes `data` whole (no rename).
Error writeFile(const std::string &path, const std::string &data, mode_t mode);

// The process's file-creation mask, read without changing it.
mode_t creationMask();

// Opens `path` for reading when it is a regular file: a FIFO, device or
// directory is opened without blocking and refused, like a file that cannot
// be read. The descriptor is close-on-exec and blocking; -1 and `err` set on failure.
int openRegular(const std::string &path, Error &err);

// Creates or truncates `path` (with `mode` for a new file, the umask applies)
// for writing when it is a regular file: a FIFO, device or directory there is
// refused at once, never waited on. Close-on-exec and blocking; -1 and `err`
// set on failure.
int createRegular(const std::string &path, mode_t mode, Error &err);

// Reads a whole regular file (see openRegular).
Error read(const std::string &path, std::string &out);

// True when something exists at `path` (a final symbolic link is not followed).
bool exists(const std::string &path);

// Creates the missing directories of `dir` with `mode` (before the umask).
Error mkdirAll(const std::string &dir, mode_t mode);

} // namespace vx::files
