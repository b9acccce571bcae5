// Helpers for test drivers that run inside the device sandbox (tools/sandbox/sandbox):
// the fake system commands' log and answers, the syslog sink, processes in the
// peer network namespace, and child processes that end with their scope.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace sandbox_test {

// The sandbox directory as seen from inside ("/sandbox").
inline std::string dir() {
    const char *d = std::getenv("SANDBOX_DIR");
    return d && *d ? d : "/sandbox";
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Polls pred every 10 ms until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()> &pred,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- fake system commands ----------------------------------------------------

// One call of a fake command, as recorded in /sandbox/fake.log.
struct FakeCall {
    double time = 0;                // unix time with fractions
    std::string name;               // "mount", "reboot", ...
    std::vector<std::string> args;  // arguments, \t and \n decoded
};

inline std::string unescape_fake_arg(const std::string &a) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '\\' && i + 1 < a.size() && (a[i + 1] == 't' || a[i + 1] == 'n')) {
            out += a[i + 1] == 't' ? '\t' : '\n';
            ++i;
        } else {
            out += a[i];
        }
    }
    return out;
}

inline std::vector<FakeCall> fake_calls() {
    std::vector<FakeCall> calls;
    std::istringstream log(read_file(dir() + "/fake.log"));
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 2) continue;
        FakeCall c;
        c.time = std::strtod(fields[0].c_str(), nullptr);
        c.name = fields[1];
        for (size_t i = 2; i < fields.size(); ++i) c.args.push_back(unescape_fake_arg(fields[i]));
        calls.push_back(std::move(c));
    }
    return calls;
}

// The argument vectors of every call of one fake, oldest first.
inline std::vector<std::vector<std::string>> fake_args(const std::string &name) {
    std::vector<std::vector<std::string>> out;
    for (auto &c : fake_calls())
        if (c.name == name) out.push_back(c.args);
    return out;
}

inline void clear_fake_log() { write_file(dir() + "/fake.log", ""); }

// What a fake answers from now on: exit status, standard output, delay in seconds.
inline void set_fake_rc(const std::string &name, int rc) {
    write_file(dir() + "/fakes/" + name + ".rc", std::to_string(rc) + "\n");
}
inline void set_fake_out(const std::string &name, const std::string &text) {
    write_file(dir() + "/fakes/" + name + ".out", text);
}
inline void set_fake_sleep(const std::string &name, double seconds) {
    write_file(dir() + "/fakes/" + name + ".sleep", std::to_string(seconds) + "\n");
}
// Back to the defaults: no output, no delay, status 0.
inline void reset_fake(const std::string &name) {
    for (const char *ext : {".rc", ".out", ".sleep"}) ::unlink((dir() + "/fakes/" + name + ext).c_str());
}

// ---- syslog sink -------------------------------------------------------------

// Every datagram sent to /dev/log, one per line ("<134>Dec 16 ... tag[12]: text").
inline std::vector<std::string> syslog_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir() + "/syslog.log"));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Waits for a syslog line that contains needle; returns it, or "" at the deadline.
inline std::string wait_for_syslog(const std::string &needle,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::string found;
    wait_until(
        [&] {
            for (auto &l : syslog_lines())
                if (l.find(needle) != std::string::npos) {
                    found = l;
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

// ---- child processes ---------------------------------------------------------

// A child process that is terminated (SIGTERM, then SIGKILL after 2 s) and reaped
// when the object goes out of scope.
class Child {
public:
    Child() = default;
    // argv[0] is looked up on PATH; stdout_path, when given, receives standard output.
    explicit Child(const std::vector<std::string> &argv, const std::string &stdout_path = "") {
        start(argv, stdout_path);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    Child &operator=(Child &&o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
            status_ = o.status_;
        }
        return *this;
    }
    ~Child() { stop(); }

    void start(const std::vector<std::string> &argv, const std::string &stdout_path = "") {
        stop();
        if (argv.empty()) throw std::invalid_argument("Child: empty argv");
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!stdout_path.empty())
            posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, stdout_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (err != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::to_string(err));
        pid_ = pid;
        status_ = -1;
    }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            pid_ = -1;
            return false;
        }
        return r == 0;
    }

    // Waits for the exit; returns the exit status, 128 + signal when killed, -1 when
    // nothing runs or the deadline passed (the child keeps running then).
    int wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        if (pid_ > 0 && !wait_until([&] { return !running(); }, deadline)) return -1;
        return exit_code();
    }

    // Exit status of a finished child as wait() reports it.
    int exit_code() const {
        if (status_ < 0) return -1;
        if (WIFEXITED(status_)) return WEXITSTATUS(status_);
        if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
        return -1;
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Ends the child (SIGTERM, SIGKILL after 2 s) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_until([&] { return !running(); }, std::chrono::seconds(2))) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = st;
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Starts argv in the peer network namespace (10.66.0.2) in the background.
// Whether the session bus daemon reports an owner for `name` (the answer of
// NameHasOwner, through dbus-send; false when it cannot be asked).
inline bool name_has_owner(const std::string &name) {
    const std::string out = dir() + "/tmp/has-owner.txt";
    Child c({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            out);
    if (c.wait() != 0) return false;
    return read_file(out).find("boolean true") != std::string::npos;
}

inline Child start_peer(std::vector<std::string> argv, const std::string &stdout_path = "") {
    argv.insert(argv.begin(), "sandbox-peer");
    return Child(argv, stdout_path);
}

// Runs argv to completion; returns its exit status as Child::wait does.
inline int run(const std::vector<std::string> &argv,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Child c(argv);
    return c.wait(deadline);
}

// Runs argv to completion in the peer network namespace.
inline int run_peer(std::vector<std::string> argv,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    argv.insert(argv.begin(), "sandbox-peer");
    return run(argv, deadline);
}

}  // namespace sandbox_test
