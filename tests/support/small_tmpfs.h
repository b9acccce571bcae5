#pragma once

// A small tmpfs over a directory of the device sandbox, to run the programs on
// a full card. It is mounted only from inside the sandbox's own user and mount
// namespaces, never in the host's, and taken away again by the destructor.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace support {

// Whether this process runs in a user namespace of its own (the sandbox's),
// not in the host's first one, whose map is the whole identity.
inline bool inOwnUserNamespace() {
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    if (!(map >> inside >> outside >> count)) return false;
    return !(inside == "0" && outside == "0" && count == "4294967295");
}

class SmallTmpfs {
public:
    SmallTmpfs(const std::string &dir, std::size_t bytes) : dir_(dir) {
        if (!inOwnUserNamespace()) {
            error_ = "not inside the device sandbox: nothing mounted";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (!mounted_) return;
        unfill();
        ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool ok() const { return mounted_; }
    const std::string &error() const { return error_; }

    // Takes every free byte with one file; true when a write then met ENOSPC.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        char block[4096] = {};
        ssize_t n = 0;
        while ((n = ::write(fd, block, sizeof block)) > 0) {
        }
        // A short last write leaves a part of a block: fill it byte by byte.
        while (n >= 0 && (n = ::write(fd, block, 1)) > 0) {
        }
        const bool full = n < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Gives the space back.
    void unfill() { ::unlink(filler().c_str()); }

private:
    std::string filler() const { return dir_ + "/filler.bin"; }

    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

} // namespace support
