/*
 * Reads and writes whole files through raw descriptors. The atomic writers first check whether the
 * target already holds the same content; if not, they fill a hidden temporary file beside it,
 * flush it and rename it over the target, so a reader sees the old content or the new, not a mix.
 * The clean-up functions at the end recognise such temporaries by their name and remove what an
 * interrupted write left behind.
 */
#include "util/files.h"

#include "util/format.h"
#include "util/syslog.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <random>
#include <vector>

namespace vx::files {
namespace {
// The error number is passed in because close and unlink may overwrite errno; callers save it
// before they clean up.
Error sysError(const char *op, const std::string &path, int err) {
    return errorf("%s %s: %s", op, path, std::strerror(err));
}

// The directory and the entry name of a path.
void splitPath(const std::string &path, std::string &dir, std::string &name) {
    // "x/y.json" gives "x" and "y.json", "/a" gives "/" and "a", and a bare "a" lies in ".".
    dir = ".";
    name = path;
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}
} // namespace

mode_t creationMask() {
    // Read without changing it: umask() itself would set the mask, racing
    // other threads that create files.
    std::string status;
    if (!read("/proc/self/status", status)) {
        std::size_t at = status.find("\nUmask:");
        // The 7 skips the line break and "Umask:". strtoul then passes the blank and reads octal
        // digits, so "0022" gives 022.
        if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8)) & 0777;
    }
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

bool writeAll(int fd, const std::string &data) {
    const char *p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so a stale value is cleared; writeFile and
            // writeAtomicAt then report a short write.
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

Error writeFile(const std::string &path, const std::string &data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", path, errno);
    // An existing file gets the mode too, so a secret's file never stays open
    // to others.
    ::fchmod(fd, mode & ~creationMask());
    if (!writeAll(fd, data)) {
        int e = errno;
        ::close(fd);
        return e ? sysError("write", path, e) : errorf("write %s: short write", path);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return sysError("close", path, errno);
    return {};
}

namespace {
// Whether the entry `name` of `dirfd` is already a regular file of this
// process's user with `mode` less the mask that holds exactly `data`: what a
// write would leave there. Links are not followed (a write replaces the link).
bool holdsAlready(int dirfd, const std::string &name, const std::string &data, mode_t mode) {
    struct stat st {};
    // Size, owner and mode are compared first, so a file that differs there is never read. With
    // mode 0666 and mask 022 only exactly 0644 passes.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != data.size() || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != (mode & ~creationMask() & 07777))
        return false;
    // The entry may have changed since the stat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a
    // FIFO from blocking here.
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    bool same = true;
    std::size_t at = 0;
    char buf[65536];
    while (same) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file means equal only when all of data was matched; a read error means
            // different, so the file is written anew.
            same = n == 0 && at == data.size();
            break;
        }
        const std::size_t got = static_cast<std::size_t>(n);
        // Data of 70000 bytes may match in reads of 65536 and 4464. A file that grew since the
        // stat fails the length test.
        same = at + got <= data.size() && data.compare(at, got, buf, got) == 0;
        at += got;
    }
    ::close(fd);
    return same;
}
} // namespace

Error writeAtomic(const std::string &path, const std::string &data, mode_t mode) {
    std::string dir, name;
    splitPath(path, dir, name);
    // The same bytes again: nothing to write, and no flush of the card.
    if (holdsAlready(AT_FDCWD, path, data, mode)) return {};
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // "/a/b.json" gives "/a/.b.json.XXXXXX", the form isTempOf looks for.
    std::string tmpl = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    const std::string tmp(buf.data());
    // For use only while fd is open. The close and rename steps below clean up themselves, so fd
    // is not closed twice.
    auto fail = [&](const char *op) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError(op, path, e);
    };
    if (!writeAll(fd, data)) return fail("write");
    // mkostemp creates the file with mode 0600, so the wanted mode is set here, less the mask that
    // open would have applied.
    if (::fchmod(fd, mode & ~creationMask()) != 0) return fail("chmod");
    // The data must be flushed before the rename, or a power cut could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("close", path, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("rename", path, e);
    }
    // Make the rename itself durable.
    (void)syncDirOf(path);
    // The new content is already in place, so a failed directory flush is not reported as a failed
    // write.
    return {};
}

Error syncDirOf(const std::string &path) {
    std::string dir, name;
    splitPath(path, dir, name);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysError("open", dir, errno);
    Error err;
    if (::fsync(fd) != 0) err = sysError("sync", dir, errno);
    ::close(fd);
    return err;
}

int createTempAt(int dirfd, const std::string &name, mode_t mode, std::string &tmp) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The number is at most 999999999, so the tail keeps to the nine digits isTempOf accepts.
        tmp = "." + name + "." + std::to_string(rd() % 1000000000u);
        const int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // O_EXCL answers EEXIST for a taken name, and only that is worth another number; other
        // failures go to the caller with errno intact.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

Error writeAtomicAt(int dirfd, const std::string &name, const std::string &data, mode_t mode,
                    const std::string &shownPath) {
    // A slash would make the name reach beyond the entries of dirfd itself.
    if (name.empty() || name.find('/') != std::string::npos) return errorf("open %s: invalid name", shownPath);
    if (holdsAlready(dirfd, name, data, mode)) return {};
    std::string tmp;
    // The open applies the mask to mode itself, so no fchmod follows as in writeAtomic.
    const int fd = createTempAt(dirfd, name, mode, tmp);
    if (fd < 0) return sysError("open", shownPath, errno);
    auto fail = [&](const char *op) {
        int e = errno;
        ::close(fd);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return e ? sysError(op, shownPath, e) : errorf("%s %s: short write", op, shownPath);
    };
    if (!writeAll(fd, data)) return fail("write");
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        int e = errno;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return sysError("close", shownPath, e);
    }
    // Both names are relative to dirfd, so the replacement stays in that directory even if its
    // path changes meanwhile.
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return sysError("rename", shownPath, e);
    }
    ::fsync(dirfd);
    return {};
}

namespace {
// Keeps an open descriptor only when it is a regular file, made blocking again.
int keepRegular(int fd, const std::string &path, Error &err) {
    // The type is checked on the open descriptor, not on the path, so the file checked is the file
    // used. A refused descriptor is closed here, and the caller gets -1.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = sysError("stat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
        err = errorf("open %s: not a regular file", path);
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        err = sysError("open", path, errno);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}
} // namespace

int openRegular(const std::string &path, Error &err) {
    // Without O_NONBLOCK the open itself waits for a writer on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = sysError("open", path, errno);
        return -1;
    }
    return keepRegular(fd, path, err);
}

int createRegular(const std::string &path, mode_t mode, Error &err) {
    // Without O_NONBLOCK the open waits for a reader on a FIFO; with it, a FIFO
    // nobody reads fails at once and one that is read is refused below.
    // O_TRUNC leaves FIFOs and devices alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        err = sysError("open", path, errno);
        return -1;
    }
    return keepRegular(fd, path, err);
}

Error read(const std::string &path, std::string &out) {
    Error err;
    const int fd = openRegular(path, err);
    if (fd < 0) return err;
    // Cleared only after a successful open, so a missing file leaves the caller's text as it was;
    // a later read error leaves the part read so far.
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return sysError("read", path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

bool exists(const std::string &path) {
    struct stat st {};
    // A dangling link counts as existing, and a path that cannot be examined counts as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

Error mkdirAll(const std::string &dir, mode_t mode) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return errorf("mkdir %s: not a directory", dir);
    }
    // Finds the parent. Trailing slashes are passed over first, so "/a/b/" yields the slash before
    // "b" and recurses on "/a"; no slash, or one at position 0, leaves no parent to create.
    std::size_t slash = dir.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
    if (slash != std::string::npos && slash > 0) {
        if (Error e = mkdirAll(dir.substr(0, slash), mode)) return e;
    }
    // Another thread or process may have created the directory since the stat, so EEXIST is no
    // failure.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
    return {};
}

bool isTempOf(const std::string &entry, const std::string &name) {
    // For "status.json", ".status.json.aB3xY9" passes with six letters and digits and
    // ".status.json.1234567" with seven digits, while ".status.json.bak" fails.
    const std::string head = "." + name + ".";
    if (name.empty() || entry.size() <= head.size() || entry.compare(0, head.size(), head) != 0) return false;
    const std::string tail = entry.substr(head.size());
    bool alnum = true, digits = true;
    for (unsigned char c : tail) {
        // isalnum depends on the locale, so the bound keeps the tail to ASCII.
        alnum = alnum && std::isalnum(c) && c < 0x80;
        digits = digits && c >= '0' && c <= '9';
    }
    return (alnum && tail.size() == 6) || (digits && tail.size() <= 9);
}

bool isTemp(const std::string &entry) {
    // The text between the first and the last dot is the name: ".a.b.123456" is tested against
    // "a.b". A dot at position 1 would leave it empty and is refused.
    const std::size_t dot = entry.rfind('.');
    return entry.size() > 1 && entry[0] == '.' && dot != std::string::npos && dot > 1 &&
           isTempOf(entry, entry.substr(1, dot - 1));
}

void removeLeftoversAt(int dirfd, const std::string &shownDir,
                       const std::function<bool(const std::string &)> &isLeftover, bool trees) {
    // Opened anew because closedir closes its descriptor and reading moves the position; the
    // caller's dirfd keeps both.
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    // Names are collected before anything is removed, because deleting during the scan may change
    // what readdir returns.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && isLeftover(n)) names.push_back(n);
    }
    ::closedir(d);
    const std::string prefix = shownDir == "/" ? "" : shownDir;
    for (const std::string &n : names) {
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string shown = prefix + "/" + n;
        std::string failed;
        if (S_ISREG(st.st_mode)) {
            if (::unlinkat(dirfd, n.c_str(), 0) != 0) failed = std::strerror(errno);
        } else if (S_ISDIR(st.st_mode) && trees) {
            // remove_all removes links below it, never what they point to.
            std::error_code ec;
            // This works by path, not through dirfd, so with trees shownDir must be the real path
            // of that directory.
            std::filesystem::remove_all(shown, ec);
            if (ec) failed = ec.message();
        } else {
            // Links, FIFOs and devices end here, as do directories without trees.
            continue;
        }
        if (failed.empty()) log::printf("Removed leftover temporary file %s", shown);
        else log::printf("Failed to remove leftover temporary file %s: %s", shown, failed);
    }
}

void removeLeftovers(const std::string &dir, const std::function<bool(const std::string &)> &isLeftover,
                     bool trees) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    removeLeftoversAt(fd, dir, isLeftover, trees);
    ::close(fd);
}

void removeTempsOf(const std::string &path) {
    std::string dir, name;
    splitPath(path, dir, name);
    // Matches this one file's temporaries only, so those of other files in the directory stay.
    removeLeftovers(dir, [&](const std::string &entry) { return isTempOf(entry, name); });
}

void removeLeftover(const std::string &path) {
    std::string dir, name;
    splitPath(path, dir, name);
    // The shared routine adds the file type check and the log line.
    removeLeftovers(dir, [&](const std::string &entry) { return entry == name; });
}

} // namespace vx::files
