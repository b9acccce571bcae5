/*
 * Replaces the live show directories with newly built ones so that a crash leaves either the old
 * show or a switch that can be finished. prepareTree() is called for each directory and builds it
 * under next/, then switchTrees() flushes, writes the marker and renames. settleSwitches() runs
 * the same moveTrees() again at start-up for staging directories that hold the marker. The renames
 * and hard links need staging and data directory on one file system.
 */
#include "playback/import_switch.h"

#include "util/files.h"
#include "util/format.h"
#include "util/syslog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vx::archive {
namespace {

// The trees moveTrees() switches, in this order. cues/, which walk() admits as well, is not among
// them.
const char *const kTrees[] = {"playlists", "effects", "zones"};
const char *const kMarker = "switch";

// The default reads errno at the moment of the call; a caller that has to close something first
// passes the value it saved.
Error sys(const char *op, const std::string &what, int err = errno) {
    return errorf("%s %s: %s", op, what, std::strerror(err));
}

// Entries of an open directory but "." and "..".
std::vector<std::string> entriesOf(int dir) {
    std::vector<std::string> names;
    // Opening "." gives the listing its own descriptor and read position, so closedir leaves the
    // caller's `dir` open and unmoved.
    const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return names;
    DIR *d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return names;
    }
    while (dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

// Makes `to` (in the open directory `toDir`) a tree of hard links to the
// directory `from` of `fromDir`: directories are made anew, regular files
// linked, symbolic links copied as links; writers' temporaries stay out.
Error linkTree(int fromDir, int toDir, const std::string &name, const std::string &shown) {
    // An existing directory is an error here, unlike in moveAt(): the new tree has to start empty.
    if (::mkdirat(toDir, name.c_str(), 0755) != 0) return sys("mkdir", shown);
    const int src = ::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return sys("open", shown);
    const int dst = ::openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dst < 0) {
        // The error is built before close, which could change errno.
        const Error e = sys("open", shown);
        ::close(src);
        return e;
    }
    Error result;
    for (const std::string &n : entriesOf(src)) {
        const std::string rel = shown + "/" + n;
        struct stat st {};
        if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = sys("stat", rel);
        } else if (S_ISDIR(st.st_mode)) {
            result = linkTree(src, dst, n, rel);
        } else if (files::isTemp(n)) {
            // Directories were dealt with above, so a temporary's name keeps out only what is not
            // a directory.
            continue;
        } else if (S_ISREG(st.st_mode)) {
            // Both names now share one file, so nothing may write to it in place; moveChecked()
            // renames over the new name and leaves the old tree's file as it was.
            if (::linkat(src, n.c_str(), dst, n.c_str(), 0) != 0) result = sys("link", rel);
        } else if (S_ISLNK(st.st_mode)) {
            // readlinkat cuts off silently and adds no NUL. The spare byte shows a target that
            // grew: with a size of 5 the buffer has 6 bytes, and a length of 6 is refused.
            std::vector<char> target(static_cast<std::size_t>(st.st_size) + 1);
            const ssize_t len = ::readlinkat(src, n.c_str(), target.data(), target.size());
            if (len < 0 || static_cast<std::size_t>(len) >= target.size()) result = sys("readlink", rel);
            else if (::symlinkat(std::string(target.data(), static_cast<std::size_t>(len)).c_str(), dst, n.c_str()) != 0)
                result = sys("symlink", rel);
        } else {
            log::printf("[Playlists::Import] Special file not carried over: %s", rel);
        }
        if (result) break;
    }
    ::close(src);
    ::close(dst);
    return result;
}

// Kind of `path` without following a final link: 'd', 'f', another
// character for other kinds, 0 when it does not exist.
char kindOf(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : '?';
}

// Flushes the directory itself, so that names created or renamed in it survive a loss of power.
Error syncDir(const std::string &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sys("open", dir);
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    return ok ? Error() : sys("fsync", dir, err);
}

// The moves of the marked switch: for every tree still in next/, the old one
// (when there is one) to previous/, then the new one into place. Run again
// after a crash, it goes on where the last run stopped.
Error moveTrees(const std::string &dataDir, const std::string &staging) {
    for (const char *tree : kTrees) {
        const std::string next = staging + "/next/" + tree, live = dataDir + "/" + tree,
                          previous = staging + "/previous/" + tree;
        // A tree that is no longer in next/ has been switched already, which is what lets a
        // repeated run skip it.
        if (kindOf(next) != 'd') continue;
        // After a crash between the two renames there is no live tree, and only the second rename
        // is left to do. A link in that place counts as existing and is moved aside too.
        if (kindOf(live) && ::rename(live.c_str(), previous.c_str()) != 0) return sys("rename", live);
        if (::rename(next.c_str(), live.c_str()) != 0) return sys("rename", next);
    }
    return syncDir(dataDir);
}

} // namespace

bool isStagingName(const std::string &entry) {
    const std::string head = ".import-";
    // The head has 8 characters and exactly 6 letters or digits follow, as in ".import-a1B2c3".
    // The test against 0x80 keeps out letters a locale might add beyond ASCII.
    return entry.size() == head.size() + 6 && entry.compare(0, head.size(), head) == 0 &&
           std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(head.size()), entry.end(),
                       [](unsigned char c) { return c < 0x80 && std::isalnum(c); });
}

Error prepareTree(const std::string &dataDir, const std::string &staging, const std::string &name,
                  const Listing &allowed) {
    const std::string unpacked = staging + "/unpacked";
    if (kindOf(unpacked + "/" + name) != 'd') return {};
    // prepareTree() runs once for each tree on the same staging directory, so from the second call
    // on both directories exist.
    for (const char *sub : {"/next", "/previous"})
        if (::mkdir((staging + sub).c_str(), 0755) != 0 && errno != EEXIST) return sys("mkdir", staging + sub);
    const std::string live = dataDir + "/" + name;
    switch (kindOf(live)) {
    case 0:
        // With no live tree to link from, the new one starts as an empty directory.
        if (::mkdir((staging + "/next/" + name).c_str(), 0755) != 0) return sys("mkdir", "next/" + name);
        break;
    case 'd': {
        const int from = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (from < 0) return sys("open", dataDir);
        const int to = ::open((staging + "/next").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (to < 0) {
            const Error e = sys("open", staging + "/next");
            ::close(from);
            return e;
        }
        const Error e = linkTree(from, to, name, name);
        ::close(from);
        ::close(to);
        if (e) return e;
        break;
    }
    // A file or a link in the tree's place stops the import before anything live is touched.
    default: return errorf("%s is not a directory", live);
    }
    // The archive's files replace links of the same name, and old files the archive does not hold
    // stay in the new tree.
    return moveChecked(unpacked, staging + "/next", name, allowed);
}

Error switchTrees(const std::string &dataDir, const std::string &staging) {
    // Everything of the new show on the card before the mark.
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sys("open", staging);
    // syncfs covers the whole file system, so the contents and names under next/ are written
    // without visiting each file.
    const bool synced = ::syncfs(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) return sys("syncfs", staging, err);
    // The marker's existence is what counts, so it is empty. From here on a failure must leave the
    // staging directory in place, because the next start finishes the moves from it.
    if (Error e = files::writeAtomic(staging + "/" + kMarker, "", 0644)) return e;
    // The marker must be on disk before the first rename. Otherwise a crash could leave trees
    // moved but staging unmarked, and its removal would take the old show in previous/ along.
    if (Error e = syncDir(staging)) return e;
    return moveTrees(dataDir, staging);
}

std::set<std::string> settleSwitches(const std::string &dataDir) {
    std::set<std::string> unsettled;
    const int dir = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return unsettled;
    // The names are taken before any move, since the moves rename entries of this same directory.
    const std::vector<std::string> names = entriesOf(dir);
    ::close(dir);
    for (const std::string &n : names) {
        const std::string staging = dataDir + "/" + n;
        // Without the marker no live tree has been moved, so such a directory is passed over and
        // does not appear in the result.
        if (!isStagingName(n) || kindOf(staging) != 'd' || kindOf(staging + "/" + kMarker) != 'f') continue;
        if (Error e = moveTrees(dataDir, staging)) {
            log::printf("[Playlists::RemoveLeftovers] The import's switch can't be finished, %s stays: %v", n, e);
            // The bare entry name is returned, not the path, and the loop goes on to the other
            // staging directories.
            unsettled.insert(n);
        } else {
            log::printf("[Playlists::RemoveLeftovers] The import's switch finished (%s)", n);
        }
    }
    return unsettled;
}

} // namespace vx::archive
