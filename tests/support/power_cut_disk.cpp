// A disk with a volatile write cache, as a FUSE file system of two files:
//
//   disk     the disk: the bytes of BACKING (the platter); what is written goes to
//            a cache in memory first, and only a flush (fsync of the file) puts the
//            cache on the platter
//   control  commands written one a line:
//              cut               the power goes: the cache is lost, and every later
//                                request on the disk fails with EIO
//              cut-at-flush N    the Nth flush from now cuts instead of writing
//              flush-delay MS    every flush takes MS milliseconds (a slow card); a
//                                cut meanwhile fails it
//            and read back as "flushes N\ncut 0|1\ncached BYTES\n"
//
//   power_cut_disk BACKING MOUNTPOINT
//
// Runs in the foreground until SIGTERM or SIGINT, then unmounts. BACKING holds what
// reached the platter at every moment: after a cut, it is the disk as the power left it.
//
// The two files are mounted in a mount namespace of this program's own, reached from
// outside through /proc/PID/root. Were they in the namespace of the file system that
// lies on the disk, this program could be the last process to leave that namespace,
// and its exit would then wait on itself for that file system's last flush.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPage = 4096;
using Page = std::array<char, kPage>;

struct Disk {
    int backing = -1;
    std::uint64_t size = 0;

    std::mutex m;
    std::condition_variable cutCome;
    std::map<std::uint64_t, std::unique_ptr<Page>> cache; // page number -> bytes not yet on the platter
    bool cut = false;
    long flushes = 0;      // flushes asked for
    long cutAtFlush = 0;   // the flush that cuts; 0: none
    int flushDelayMs = 0;
};

Disk disk;

bool readPlatter(std::uint64_t at, char *to, std::size_t n) {
    std::memset(to, 0, n);
    while (n > 0) {
        const ssize_t got = ::pread(disk.backing, to, n, static_cast<off_t>(at));
        if (got < 0) return false;
        if (got == 0) return true; // past the end of a sparse file: zeros
        to += got;
        at += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writePlatter(std::uint64_t at, const char *from, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::pwrite(disk.backing, from, n, static_cast<off_t>(at));
        if (put <= 0) return false;
        from += put;
        at += static_cast<std::uint64_t>(put);
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Holds disk.m.
void cutNow() {
    disk.cut = true;
    disk.cache.clear();
    disk.cutCome.notify_all();
}

// Holds disk.m.
std::string controlText() {
    std::ostringstream s;
    s << "flushes " << disk.flushes << "\ncut " << (disk.cut ? 1 : 0) << "\ncached " << disk.cache.size() * kPage
      << "\n";
    return s.str();
}

int onGetattr(const char *path, struct stat *st, fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    const std::string p = path;
    if (p == "/") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (p == "/disk") {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(disk.size);
    } else if (p == "/control") {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = kPage;
    } else {
        return -ENOENT;
    }
    return 0;
}

int onReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    if (std::string(path) != "/") return -ENOENT;
    for (const char *name : {".", "..", "disk", "control"}) fill(buf, name, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int onOpen(const char *path, fuse_file_info *fi) {
    const std::string p = path;
    if (p != "/disk" && p != "/control") return -ENOENT;
    // Every request reaches this program: no page cache of the kernel stands in
    // for the disk, before or after a cut.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int onTruncate(const char *path, off_t, fuse_file_info *) {
    return std::string(path) == "/control" ? 0 : -EPERM;
}

int onRead(const char *path, char *buf, std::size_t n, off_t off, fuse_file_info *) {
    std::lock_guard<std::mutex> g(disk.m);
    if (std::string(path) == "/control") {
        const std::string text = controlText();
        if (static_cast<std::size_t>(off) >= text.size()) return 0;
        const std::size_t k = std::min(n, text.size() - static_cast<std::size_t>(off));
        std::memcpy(buf, text.data() + off, k);
        return static_cast<int>(k);
    }
    if (disk.cut) return -EIO;
    const auto at = static_cast<std::uint64_t>(off);
    if (at >= disk.size) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, disk.size - at));
    if (!readPlatter(at, buf, n)) return -EIO;
    // The cache's pages over what the platter holds.
    for (auto it = disk.cache.lower_bound(at / kPage); it != disk.cache.end() && it->first * kPage < at + n; ++it) {
        const std::uint64_t from = std::max(at, it->first * kPage);
        const std::uint64_t to = std::min(at + n, (it->first + 1) * kPage);
        std::memcpy(buf + (from - at), it->second->data() + (from - it->first * kPage), to - from);
    }
    return static_cast<int>(n);
}

int control(const std::string &text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        long value = 0;
        if (!(words >> word)) continue;
        if (word == "cut") {
            cutNow();
        } else if (word == "cut-at-flush" && words >> value && value > 0) {
            disk.cutAtFlush = disk.flushes + value;
        } else if (word == "flush-delay" && words >> value && value >= 0) {
            disk.flushDelayMs = static_cast<int>(value);
        } else {
            return -EINVAL;
        }
    }
    return 0;
}

int onWrite(const char *path, const char *buf, std::size_t n, off_t off, fuse_file_info *) {
    std::lock_guard<std::mutex> g(disk.m);
    if (std::string(path) == "/control") {
        const int rc = control(std::string(buf, n));
        return rc < 0 ? rc : static_cast<int>(n);
    }
    if (disk.cut) return -EIO;
    const auto at = static_cast<std::uint64_t>(off);
    if (at + n > disk.size) return -ENOSPC;
    for (std::uint64_t page = at / kPage; page * kPage < at + n; ++page) {
        auto &slot = disk.cache[page];
        if (!slot) {
            slot = std::make_unique<Page>();
            if (!readPlatter(page * kPage, slot->data(), kPage)) return -EIO;
        }
        const std::uint64_t from = std::max(at, page * kPage);
        const std::uint64_t to = std::min(at + n, (page + 1) * kPage);
        std::memcpy(slot->data() + (from - page * kPage), buf + (from - at), to - from);
    }
    return static_cast<int>(n);
}

int onFsync(const char *path, int, fuse_file_info *) {
    if (std::string(path) != "/disk") return 0;
    std::unique_lock<std::mutex> g(disk.m);
    if (disk.cut) return -EIO;
    ++disk.flushes;
    if (disk.cutAtFlush > 0 && disk.flushes == disk.cutAtFlush) {
        cutNow();
        return -EIO;
    }
    // A slow card: other requests go on meanwhile, and a cut ends the wait.
    if (disk.flushDelayMs > 0)
        disk.cutCome.wait_for(g, std::chrono::milliseconds(disk.flushDelayMs), [] { return disk.cut; });
    if (disk.cut) return -EIO;
    for (const auto &[page, bytes] : disk.cache)
        if (!writePlatter(page * kPage, bytes->data(), kPage)) return -EIO;
    disk.cache.clear();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: power_cut_disk BACKING MOUNTPOINT\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "power_cut_disk: no mount namespace of its own: %s\n", std::strerror(errno));
        return 1;
    }
    disk.backing = ::open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (disk.backing < 0 || ::fstat(disk.backing, &st) != 0 || st.st_size <= 0) {
        std::fprintf(stderr, "power_cut_disk: cannot use %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    disk.size = static_cast<std::uint64_t>(st.st_size) / kPage * kPage;

    fuse_operations ops{};
    ops.getattr = onGetattr;
    ops.readdir = onReaddir;
    ops.open = onOpen;
    ops.truncate = onTruncate;
    ops.read = onRead;
    ops.write = onWrite;
    ops.fsync = onFsync;

    char name[] = "power_cut_disk";
    char opt[] = "-o";
    char fsname[] = "fsname=power_cut_disk,subtype=power_cut_disk";
    char *fargv[] = {name, opt, fsname, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fargv);
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f) return 1;
    if (fuse_mount(f, argv[2]) != 0) {
        fuse_destroy(f);
        return 1;
    }
    fuse_session *se = fuse_get_session(f);
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        return 1;
    }
    const int rc = fuse_loop_mt(f, 0);
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    return rc == 0 ? 0 : 1;
}
