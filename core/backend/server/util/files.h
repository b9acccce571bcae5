#pragma once

// File helpers for state files and uploads.

#include "util/error.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace vx::files {

// Writes `data` whole into a temporary file in the same directory, flushes it
// (fsync), gives it `mode` less the process's file-creation mask (0666 becomes
// 0644 under the usual 022) and renames it over `path`; on any failure the old
// file stays and the temporary file is removed. A regular file there that
// already holds exactly `data` with that mode, of this process's user, is
// left as it is (no write, no flush).
Error writeAtomic(const std::string &path, const std::string &data, mode_t mode);

// Flushes the directory that holds `path` to the storage device, so that a
// rename into it survives a power cut.
Error syncDirOf(const std::string &path);

// Creates a new temporary file ".<name>.<random>" in an open directory with
// `mode` (the umask applies), without following links; its name goes to
// `tmp`. -1 with errno set on failure.
int createTempAt(int dirfd, const std::string &name, mode_t mode, std::string &tmp);

// As writeAtomic, for the entry `name` of an open directory: the temporary
// file is created there with `mode` (the umask applies) without following
// links, and renamed over `name` within that directory; a file that already
// holds `data` is left as writeAtomic leaves it.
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

// ---- what a killed write leaves behind --------------------------------------
// Each writer calls these at start-up, before it writes, for the files it
// writes: a write killed before its rename leaves its temporary file.

// Whether `entry` is a temporary name of writeAtomic or createTempAt for the
// file `name`: "." name "." and then six letters and digits (writeAtomic) or
// one to nine digits (createTempAt).
bool isTempOf(const std::string &entry, const std::string &name);

// Whether `entry` is a temporary name of writeAtomic or createTempAt for any
// file: "." name "." and the tail isTempOf takes.
bool isTemp(const std::string &entry);

// Removes the entries of the open directory `dirfd` that `isLeftover` accepts:
// regular files, and with `trees` also directories with all below them. Links
// are never followed and other kinds stay; each removal is logged with
// `shownDir`. Nothing is done when the directory cannot be read.
void removeLeftoversAt(int dirfd, const std::string &shownDir,
                       const std::function<bool(const std::string &)> &isLeftover, bool trees = false);

// The same for the directory `dir`.
void removeLeftovers(const std::string &dir, const std::function<bool(const std::string &)> &isLeftover,
                     bool trees = false);

// The leftover temporaries of writeAtomic for `path` (isTempOf in its directory).
void removeTempsOf(const std::string &path);

// A temporary file of a fixed name: `path` itself, when it is a regular file.
void removeLeftover(const std::string &path);

} // namespace vx::files
