// What can stand at a path where a program expects a file, for the tests of
// every file reader: a FIFO, a directory, a device node and a dangling link.
// The device node is a symbolic link to /dev/null: creating a node needs a
// privilege that the sandbox's user namespace does not give.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace not_a_file {

enum class Kind { Fifo, Directory, Device, DanglingLink };

struct Case {
    const char *name;
    Kind kind;
};

inline const std::vector<Case> &kinds() {
    static const std::vector<Case> all = {
        {"FIFO", Kind::Fifo},
        {"directory", Kind::Directory},
        {"device node", Kind::Device},
        {"dangling link", Kind::DanglingLink},
    };
    return all;
}

// Replaces whatever is at path (its directories are made) with one of the kinds.
inline bool plant(const std::string &path, Kind kind) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::remove_all(path, ec);
    switch (kind) {
    case Kind::Fifo:
        return ::mkfifo(path.c_str(), 0644) == 0;
    case Kind::Directory:
        return ::mkdir(path.c_str(), 0755) == 0;
    case Kind::Device:
        return ::symlink("/dev/null", path.c_str()) == 0;
    case Kind::DanglingLink:
        return ::symlink((path + ".missing").c_str(), path.c_str()) == 0;
    }
    return false;
}

inline void remove(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Lets a reader that blocks in open() on the FIFO at path go on: a writer opens
// and closes at once, so the reader finds it empty. Nothing happens without a reader.
inline void release(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Runs fn on its own thread. When it has not returned by the deadline, the FIFOs
// at `fifos` are held open for reading (a writer that waits in open() goes on)
// and released (so does a reader) until it returns; answers whether it returned
// in time, so that a reader that hangs fails its test instead of holding it up.
inline bool returns_in_time(const std::function<void()> &fn, const std::vector<std::string> &fifos,
                            std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    const bool in_time = done.wait_for(deadline) == std::future_status::ready;
    std::vector<int> held;
    if (!in_time)
        for (const std::string &f : fifos) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) held.push_back(fd);
        }
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        for (const std::string &f : fifos) release(f);
    t.join();
    for (int fd : held) ::close(fd);
    return in_time;
}

} // namespace not_a_file
