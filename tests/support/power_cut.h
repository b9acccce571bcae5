#pragma once
// A power cut under the whole device: ext4 (mkfs.ext4's defaults) on a block device
// whose write cache is lost when the power goes. The block device is a loop device
// over the one file of the power_cut_disk program (FUSE): what is written stays in
// its cache until a flush, and the loop driver turns every cache flush and FUA write
// of the file system into a flush (fsync) of that file. A cut drops the cache and
// fails every later request; powering on again mounts what reached the platter, and
// ext4 replays its journal as after a real power loss.
//
// The ext4 is mounted in a mount namespace of the test program's own, never in the
// host's: main calls enterOwnMountNamespace before anything else; the disk program
// mounts its file in a namespace of its own. The loop device clears itself when its
// mount goes, and the mount goes with the namespace, which ends with the last of its
// processes: the sandbox and the disk program get a signal when the test dies, so a
// test killed outright leaves no loop device either.

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace powercut {

using namespace std::chrono_literals;

inline std::string &unavailableText() {
    static std::string why = "the test program did not make its own mount namespace";
    return why;
}

// Why power cuts cannot run here; empty when they can.
inline const std::string &unavailable() { return unavailableText(); }

inline std::string linkText(const std::string &path) {
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline std::string mkfsProgram() {
    for (const char *p : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// Moves this process into a new mount namespace with private propagation, so that
// nothing it mounts reaches the host's. Call first in main, before any thread
// starts; unavailable() says afterwards whether power cuts can run.
inline void enterOwnMountNamespace() {
    std::string &why = unavailableText();
    if (::geteuid() != 0) {
        why = "needs root for loop devices and mounts";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "no FUSE here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
        return;
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        why = "no loop devices here (/dev/loop-control: " + std::string(std::strerror(errno)) + ")";
        return;
    }
    if (mkfsProgram().empty()) {
        why = "no mkfs.ext4 (e2fsprogs)";
        return;
    }
    const std::string before = linkText("/proc/self/ns/mnt");
    if (::unshare(CLONE_NEWNS) != 0) {
        why = "cannot make a mount namespace: " + std::string(std::strerror(errno));
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = "cannot make the mount namespace private: " + std::string(std::strerror(errno));
        return;
    }
    if (before.empty() || linkText("/proc/self/ns/mnt") == before) {
        why = "still in the mount namespace it started in";
        return;
    }
    why.clear();
}

// ---- child processes -------------------------------------------------------------

// Starts argv[0] (a path) with standard output and error appended to `log` and
// standard input from /dev/null; the child gets `deathSignal` when this process
// dies. The descriptor `give` is handed to the child as its descriptor `as`;
// `ownGroup` makes the child the leader of a process group of its own. -1 when it
// cannot start.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &log, int deathSignal, int give = -1,
                   int as = -1, bool ownGroup = false) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    if (::getppid() != parent) ::_exit(127);
    if (ownGroup) ::setpgid(0, 0);
    // The handed descriptor first, so that the files opened below cannot take its number.
    if (give >= 0 && as > 2) {
        if (give == as) ::fcntl(as, F_SETFD, 0);
        else if (::dup2(give, as) < 0) ::_exit(127);
    }
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFD, 0); // also where in or out took one of them
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Waits for the child's end: its exit status (128 + signal when killed), or -1 when
// it still runs at the deadline.
inline int waitExit(pid_t pid, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// Ends the child: SIGTERM (to its group when it leads one), SIGKILL after `grace`.
inline void endChild(pid_t pid, std::chrono::milliseconds grace, bool group = false) {
    if (pid <= 0) return;
    ::kill(group ? -pid : pid, SIGTERM);
    if (waitExit(pid, grace) >= 0) return;
    ::kill(group ? -pid : pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

inline std::string fileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- the disk ----------------------------------------------------------------------

class PowerCutDisk {
public:
    // A disk of `bytes` whose platter is a sparse file of this process (unlinked);
    // `program` is the power_cut_disk program. Nothing runs yet.
    explicit PowerCutDisk(std::string program, std::uint64_t bytes = std::uint64_t(1) << 30)
        : program_(std::move(program)), bytes_(bytes) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/power-cut.XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            fail("cannot make a temporary directory");
            return;
        }
        dir_ = pattern;
        platter_ = dir_ + "/platter.img";
        fuseDir_ = dir_ + "/fuse";
        mountDir_ = dir_ + "/ext4";
        log_ = dir_ + "/disk.log";
        ::mkdir(fuseDir_.c_str(), 0700);
        ::mkdir(mountDir_.c_str(), 0755);
        // Held open and unlinked at once: it goes with this process, however it ends.
        platterFd_ = ::open(platter_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (platterFd_ < 0 || ::ftruncate(platterFd_, static_cast<off_t>(bytes_)) != 0)
            fail("cannot make the platter file");
        ::unlink(platter_.c_str());
    }
    ~PowerCutDisk() {
        powerOff();
        if (platterFd_ >= 0) ::close(platterFd_);
        // Only a directory with nothing mounted below it goes.
        if (!dir_.empty() && !mounted(mountDir_)) std::filesystem::remove_all(dir_);
    }
    PowerCutDisk(const PowerCutDisk &) = delete;
    PowerCutDisk &operator=(const PowerCutDisk &) = delete;

    const std::string &error() const { return error_; }
    // The ext4 while the disk is on.
    const std::string &mountDir() const { return mountDir_; }
    // The temporary directory, for logs that must not lie on the disk.
    const std::string &dir() const { return dir_; }
    // The disk program's pid while it runs, else -1.
    pid_t programPid() const { return program_pid_; }
    // "loop3" while the loop device is attached, else "".
    std::string loopName() const { return loop_ >= 0 ? "loop" + std::to_string(loop_) : ""; }

    // Powers an empty disk on, makes ext4 on it with mkfs.ext4's defaults and mounts it.
    bool format() { return start() && attach() && makeFileSystem() && mountIt(); }

    // Powers the disk on with what its platter holds and mounts it: ext4 replays its
    // journal as at a start after a power loss.
    bool powerOn() { return start() && attach() && mountIt(); }

    // Everything written on the ext4 reaches the platter. syncfs, never sync(2): that
    // flushes every file system of the machine, the cards of tests running beside too.
    bool syncAll() const {
        const int fd = ::open(mountDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }

    // The power goes now: the cache is lost and every later request fails.
    bool cut() { return command("cut") && status("cut") == 1; }

    // A line for the disk program's control file (see power_cut_disk.cpp).
    bool command(const std::string &line) {
        const int fd = ::open(diskFile("control").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const std::string text = line + "\n";
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }

    // A number of the control file: "flushes", "cut" or "cached" (bytes); -1 when unread.
    long status(const std::string &name) {
        std::istringstream in(fileText(diskFile("control")));
        std::string key;
        long value = 0;
        while (in >> key >> value)
            if (key == name) return value;
        return -1;
    }

    // Unmounts, waits until the loop device is gone and ends the disk program; the
    // platter keeps what reached it. False (with error()) when something stayed.
    bool powerOff() {
        bool ok = true;
        if (mounted(mountDir_)) {
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (::umount2(mountDir_.c_str(), 0) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(50ms);
            if (mounted(mountDir_)) {
                ok = fail("the ext4 stayed busy: detached lazily");
                ::umount2(mountDir_.c_str(), MNT_DETACH);
            }
        }
        if (loopFd_ >= 0) {
            ::close(loopFd_);
            loopFd_ = -1;
        }
        if (loop_ >= 0) {
            if (!loopGone(30s)) {
                // The mount is gone but the device is not: clear it by hand.
                const int fd = ::open(loopNode_.c_str(), O_RDWR | O_CLOEXEC);
                if (fd >= 0) {
                    ::ioctl(fd, LOOP_CLR_FD, 0);
                    ::close(fd);
                }
                if (!loopGone(10s)) ok = fail(loopName() + " is still attached");
            }
            loop_ = -1;
        }
        if (program_pid_ > 0) {
            endChild(program_pid_, 10s);
            program_pid_ = -1;
        }
        return ok;
    }

    // The name the loop device carries for this disk: the temporary directory's.
    std::string label() const { return "power-cut " + dir_.substr(dir_.rfind('/') + 1); }
    const std::string &loopNode() const { return loopNode_; }

    // Whether the loop device at node is attached to the disk that carries label.
    static bool holds(const std::string &node, const std::string &label) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        loop_info64 info{};
        const bool bound = fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        if (fd >= 0) ::close(fd);
        return bound && label == reinterpret_cast<const char *>(info.lo_file_name);
    }

    // Whether a file system is mounted at dir (it is on another device than its parent).
    static bool mounted(const std::string &dir) {
        struct stat self {}, parent {};
        if (dir.empty() || ::stat(dir.c_str(), &self) != 0) return false;
        if (::stat((dir + "/..").c_str(), &parent) != 0) return false;
        return self.st_dev != parent.st_dev;
    }

private:
    bool fail(const std::string &what) {
        if (error_.empty()) error_ = what;
        return false;
    }

    bool start() {
        if (!error_.empty()) return false;
        if (!powercut::unavailable().empty()) return fail(powercut::unavailable());
        if (program_.empty() || ::access(program_.c_str(), X_OK) != 0)
            return fail("no power_cut_disk program (libfuse3 missing at build time?)");
        program_pid_ = spawn({program_, "/dev/fd/3", fuseDir_}, log_, SIGKILL, platterFd_, 3);
        if (program_pid_ <= 0) return fail("cannot start " + program_);
        programPidAtStart_ = program_pid_;
        const auto end = std::chrono::steady_clock::now() + 30s;
        struct stat st {};
        struct stat plain {};
        ::stat(fuseDir_.c_str(), &plain);
        while (!(::stat(diskFile("disk").c_str(), &st) == 0 && st.st_dev != plain.st_dev &&
                 static_cast<std::uint64_t>(st.st_size) == bytes_ / 4096 * 4096)) {
            int status = 0;
            if (::waitpid(program_pid_, &status, WNOHANG) == program_pid_) {
                program_pid_ = -1;
                return fail("power_cut_disk ended: " + fileText(log_));
            }
            if (std::chrono::steady_clock::now() >= end) return fail("power_cut_disk did not mount its file");
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The block device node of loop device n: /dev/loopN, or one made here.
    std::string node(int n) {
        unsigned major = 0, minor = 0;
        const std::string dev = fileText("/sys/block/loop" + std::to_string(n) + "/dev");
        if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) return "";
        const std::string shared = "/dev/loop" + std::to_string(n);
        struct stat st {};
        if (::stat(shared.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor))
            return shared;
        const std::string own = dir_ + "/loop" + std::to_string(n);
        ::unlink(own.c_str());
        return ::mknod(own.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0 ? own : "";
    }

    // Attaches a free loop device to the disk, to be cleared when its last user
    // closes it (the mount, or this process's descriptor).
    bool attach() {
        const std::string file = diskFile("disk");
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        std::string why;
        for (int attempt = 0; attempt < 50 && loop_ < 0; ++attempt) {
            const int n = control >= 0 ? ::ioctl(control, LOOP_CTL_GET_FREE) : -1;
            if (n < 0 || backing < 0) {
                why = std::string("no free loop device: ") + std::strerror(errno);
                break;
            }
            const std::string path = node(n);
            const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                why = "cannot open loop" + std::to_string(n) + ": " + std::strerror(errno);
                continue;
            }
            loop_config config{};
            config.fd = static_cast<std::uint32_t>(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            std::strncpy(reinterpret_cast<char *>(config.info.lo_file_name), label().c_str(), LO_NAME_SIZE - 1);
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                loop_ = n;
                loopFd_ = fd;
                loopNode_ = path;
            } else {
                // EBUSY: another program took it meanwhile.
                why = "cannot attach loop" + std::to_string(n) + ": " + std::strerror(errno);
                ::close(fd);
            }
        }
        if (backing >= 0) ::close(backing);
        if (control >= 0) ::close(control);
        return loop_ >= 0 || fail(why);
    }

    bool makeFileSystem() {
        const pid_t pid = spawn({mkfsProgram(), "-q", "-F", loopNode_}, log_, SIGKILL);
        const int rc = pid > 0 ? waitExit(pid, 120s) : -1;
        if (rc != 0) {
            if (pid > 0 && rc < 0) endChild(pid, 1s);
            return fail("mkfs.ext4 failed: " + fileText(log_));
        }
        return true;
    }

    bool mountIt() {
        if (::mount(loopNode_.c_str(), mountDir_.c_str(), "ext4", 0, nullptr) != 0)
            return fail("cannot mount the ext4: " + std::string(std::strerror(errno)));
        // From here on the mount alone holds the loop device.
        ::close(loopFd_);
        loopFd_ = -1;
        return true;
    }

    // The loop device no longer holds this disk's file (it may hold another's).
    bool loopGone(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (holds(loopNode_, label())) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // A file of the disk program, in its mount namespace.
    std::string diskFile(const std::string &name) const {
        return "/proc/" + std::to_string(programPidAtStart_) + "/root" + fuseDir_ + "/" + name;
    }

    std::string program_;
    std::uint64_t bytes_;
    std::string dir_, platter_, fuseDir_, mountDir_, log_;
    std::string error_;
    pid_t program_pid_ = -1;
    pid_t programPidAtStart_ = -1; // names the loop device's file after the program ended
    int loop_ = -1;
    int loopFd_ = -1;
    int platterFd_ = -1;
    std::string loopNode_;
};

} // namespace powercut
