#pragma once
// The device's processes as /proc shows them inside the sandbox: pids by command
// name, and how many read calls each thread of a process has made.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline std::string procText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Pids of the running processes whose command name is `name`.
inline std::vector<pid_t> pidsOf(const std::string &name) {
    std::vector<pid_t> out;
    DIR *d = ::opendir("/proc");
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string comm = procText(std::string("/proc/") + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        // A zombie is dead: its state letter in stat is Z.
        const std::string stat = procText(std::string("/proc/") + e->d_name + "/stat");
        const auto paren = stat.rfind(')');
        if (comm == name && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z')
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// The one running process of that name, or -1.
inline pid_t onlyPidOf(const std::string &name) {
    auto p = pidsOf(name);
    return p.size() == 1 ? p[0] : -1;
}

// Kills the device's services (SIGKILL) and waits until none of them runs, so the
// bus starts them afresh when they are next needed; false when one still runs at
// the deadline.
inline bool endServices(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const char *const programs[] = {"streamtap", "framecast", "trigwatch"};
    for (const char *program : programs)
        for (pid_t pid : pidsOf(program)) ::kill(pid, SIGKILL);
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        bool any = false;
        for (const char *program : programs) any = any || !pidsOf(program).empty();
        if (!any) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The read calls (read, pread and the like) each thread of the process has made so
// far, by thread id; empty when the process is gone.
inline std::map<pid_t, long long> readCallsByThread(pid_t pid) {
    std::map<pid_t, long long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        const long tid = std::strtol(e->d_name, &end, 10);
        if (tid <= 0 || *end) continue;
        const std::string io = procText(dir + "/" + e->d_name + "/io");
        const auto at = io.find("syscr: ");
        if (at != std::string::npos) out[static_cast<pid_t>(tid)] = std::atoll(io.c_str() + at + 7);
    }
    ::closedir(d);
    return out;
}

} // namespace testsupport
