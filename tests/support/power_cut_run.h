#pragma once
// The device in the sandbox on a power-cut disk (power_cut.h): the sandbox's
// directory, and with it the device's data directory and its /etc, lies on the
// disk's ext4. ext4 cannot be mounted inside the sandbox, so the test program mounts
// it outside, in its own mount namespace, and runs the sandbox on it; a program of
// the test runs inside as the sandbox's command and drives the device as the other
// system tests do. It reaches the disk over a line (a socket at descriptor kLineFd):
//
//   "cut"             answered "ok" once the power is gone
//   "disk <command>"  a line for the disk's control file, answered "ok" or "failed"
//   "count <name>"    a number of the control file ("flushes", ...), answered with it
//   "report <text>"   kept for the test, not answered
//
// When the command ends, the sandbox ends every process of the device at once (its
// pid namespace goes): as the power does.

#include "power_cut.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace powercut {

constexpr int kLineFd = 7;

struct DeviceRun {
    int exit = -1;                    // the sandbox's exit status, -1 when it was ended
    bool cut = false;                 // the command cut the power
    std::vector<std::string> reports; // what it reported, in order
    std::string log;                  // the sandbox's output

    // The last report that starts with `key` and a blank, without them; "" when none.
    std::string report(const std::string &key) const {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (it->compare(0, key.size() + 1, key + " ") == 0) return it->substr(key.size() + 1);
        return "";
    }
};

// Runs `command` as the sandbox's command on the disk (which must be on), with the
// sandbox's --seed and --build `build`; at most `deadline`, then the sandbox is ended.
inline DeviceRun runDevice(PowerCutDisk &disk, const std::string &sandbox, const std::string &build,
                           const std::vector<std::string> &command, std::chrono::seconds deadline) {
    DeviceRun run;
    static int runs = 0;
    const std::string log = disk.dir() + "/sandbox-" + std::to_string(++runs) + ".log";
    int line[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
        run.log = "no socket pair";
        return run;
    }
    std::vector<std::string> argv = {sandbox, "--dir", disk.mountDir() + "/device", "--build", build, "--seed",
                                     "--timeout", std::to_string(deadline.count()), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    const pid_t pid = spawn(argv, log, SIGTERM, line[1], kLineFd, true);
    ::close(line[1]);

    std::string pending;
    const auto answer = [&](const char *text) { (void)!::write(line[0], text, std::strlen(text)); };
    const auto hardEnd = std::chrono::steady_clock::now() + deadline + 30s;
    bool open = true, ended = false;
    for (;;) {
        if (!ended) {
            const int rc = waitExit(pid, 0ms);
            ended = rc >= 0;
            if (ended) run.exit = rc;
        }
        pollfd p{line[0], POLLIN, 0};
        // Once the sandbox has ended, what it wrote is read to the end without waiting.
        if (open && ::poll(&p, 1, ended ? 0 : 20) > 0) {
            char buf[65536];
            const ssize_t n = ::read(line[0], buf, sizeof buf);
            if (n <= 0) open = false;
            else pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                const std::string text = pending.substr(0, at);
                pending.erase(0, at + 1);
                if (text == "cut") {
                    run.cut = disk.cut() || run.cut;
                    answer(run.cut ? "ok\n" : "failed\n");
                } else if (text.compare(0, 5, "disk ") == 0) {
                    answer(disk.command(text.substr(5)) ? "ok\n" : "failed\n");
                } else if (text.compare(0, 6, "count ") == 0) {
                    answer((std::to_string(disk.status(text.substr(6))) + "\n").c_str());
                } else if (text.compare(0, 7, "report ") == 0) {
                    run.reports.push_back(text.substr(7));
                }
            }
            continue;
        }
        if (ended) break;
        if (!open) std::this_thread::sleep_for(20ms);
        if (std::chrono::steady_clock::now() >= hardEnd) {
            endChild(pid, 10s, true);
            break;
        }
    }
    ::close(line[0]);
    run.log = fileText(log);
    return run;
}

// The command's end of the line, inside the sandbox.
class PowerLine {
public:
    explicit PowerLine(int fd = kLineFd) : fd_(fd) {
        // The device's programs that the command starts do not hold it.
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    }
    // The power goes; true once it has.
    bool cut() { return ask("cut"); }
    // A command for the disk (power_cut_disk.cpp).
    bool disk(const std::string &command) { return ask("disk " + command); }
    // A number of the disk's control file ("flushes": flushes begun so far); -1 when unread.
    long count(const std::string &name) {
        const std::string reply = answer("count " + name);
        return reply.empty() ? -1 : std::atol(reply.c_str());
    }
    // One line of text (no line break in it) for the test.
    void report(const std::string &key, const std::string &text) { send("report " + key + " " + text + "\n"); }

private:
    bool send(const std::string &text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::string answer(const std::string &question) {
        if (!send(question + "\n")) return "";
        std::string reply;
        char c = 0;
        while (::read(fd_, &c, 1) == 1 && c != '\n') reply += c;
        return reply;
    }
    bool ask(const std::string &question) { return answer(question) == "ok"; }

    int fd_;
};

} // namespace powercut
