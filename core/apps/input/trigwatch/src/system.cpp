/*
 * Reboots the device, or writes a marker file and then reboots, by running system commands through
 * run. Each command is waited for, so the caller is blocked until it ends.
 */
#include "system.h"

#include <corvid/delay.h>
#include <corvid/logger.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace corvid {

namespace detail {

// Gives the child's exit code, or -1 if argv is empty, the start or the wait fails, or a signal
// ended the child; reboot therefore counts only 0 as success.
int run(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the child's start.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) {
        CORVID_LOG(-1, "[corvid::run] cannot start %s: %s", args[0], std::strerror(err));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_restore_marker(const char* path)
{
    // No links followed and no blocking on a FIFO planted at the path.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0644);
    if (fd < 0)
        return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    static const char kText[] = "Reboot\n";
    // The size leaves out the closing null: 7 of the array's 8 bytes are written.
    const ssize_t n = ::write(fd, kText, sizeof kText - 1);
    if (n != ssize_t(sizeof kText - 1) || ::fsync(fd) != 0)
        CORVID_LOG(-1, "[corvid::write_restore_marker] write of %s failed", path);
    ::close(fd);
    return true;
}

} // namespace detail

bool reboot()
{
    return detail::run({"reboot", "-f"}) == 0;
}

namespace detail {

bool restore_to_factory_at(const char* marker)
{
    run({"mount", "-o", "remount,rw", "/"});
    const bool written = write_restore_marker(marker);
    // Run before the result is looked at, so that the read-only mount is asked for after a failed
    // write too. Without a marker there is no reboot.
    run({"mount", "-o", "remount,ro", "/"});
    if (!written)
        return false;
    sleep_for(std::chrono::seconds(1));
    return reboot();
}

} // namespace detail

bool restore_to_factory()
{
    return detail::restore_to_factory_at("/restore_default_settings");
}

} // namespace corvid
