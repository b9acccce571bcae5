#pragma once

// Holds or fails fsync(2) of chosen files in a test program, or reports each
// call to an observer. The program's own
// definition of fsync below takes the place of the C library's for every
// caller in the program, so the code under test needs no seam. Include this
// header in one source file of the program only.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace fsync_gate {

struct State {
    enum class Mode { Pass, Hold, Fail };
    std::mutex m;
    std::condition_variable cv;
    Mode mode = Mode::Pass;
    std::string match; // a part of the file's path
    int err = 0;
    int held = 0;      // callers waiting now
    bool open = false; // release() let them go
    std::function<void(const std::string &)> observer;
};

inline State &state() {
    static State s;
    return s;
}

// Every fsync of a file whose path holds `match` waits until release().
inline void hold(const std::string &match) {
    std::lock_guard<std::mutex> g(state().m);
    state().mode = State::Mode::Hold;
    state().match = match;
    state().open = false;
}

// Waits until a caller is held; false when none came within `deadline`.
inline bool waitHeld(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> g(state().m);
    return state().cv.wait_for(g, deadline, [] { return state().held > 0; });
}

// Lets the held callers go on, and every later call pass.
inline void release() {
    std::lock_guard<std::mutex> g(state().m);
    state().mode = State::Mode::Pass;
    state().open = true;
    state().cv.notify_all();
}

// Every fsync of a file whose path holds `match` fails with `err`.
inline void fail(const std::string &match, int err) {
    std::lock_guard<std::mutex> g(state().m);
    state().mode = State::Mode::Fail;
    state().match = match;
    state().err = err;
}

// Calls `fn` with the path of every file or directory flushed from now on,
// before the flush, in the calling thread; nullptr ends it.
inline void observe(std::function<void(const std::string &)> fn) {
    std::lock_guard<std::mutex> g(state().m);
    state().observer = std::move(fn);
}

inline std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

} // namespace fsync_gate

extern "C" int fsync(int fd) {
    using fsync_gate::State;
    State &s = fsync_gate::state();
    std::function<void(const std::string &)> observer;
    {
        std::lock_guard<std::mutex> g(s.m);
        observer = s.observer;
    }
    if (observer) observer(fsync_gate::pathOf(fd));
    {
        std::unique_lock<std::mutex> g(s.m);
        if (s.mode != State::Mode::Pass && fsync_gate::pathOf(fd).find(s.match) != std::string::npos) {
            if (s.mode == State::Mode::Fail) {
                errno = s.err;
                return -1;
            }
            ++s.held;
            s.cv.notify_all();
            s.cv.wait(g, [&] { return s.open; });
            --s.held;
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
