#pragma once

// Starting the real `server` inside the device sandbox for system tests, and
// small file helpers. The driver runs inside the sandbox, so the device paths
// (/opt/vomira/data, /sandbox/fake.log, ...) are the sandbox's.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vxtest {

// The status of cuelist `id` (at speed boost 0) in GET /vx/v1/player/status:
// "play", "idle", "pause", "no reply", or the whole body when none matches.
inline std::string cuelistState(httplib::Client &c, int id = 5) {
    auto r = c.Get("/vx/v1/player/status");
    if (!r) return "no reply";
    for (const char *s : {"play", "idle", "pause"})
        if (r->body.find("\"id\":" + std::to_string(id) + ",\"speedBoost\":0,\"status\":\"" + std::string(s) + "\"") !=
            std::string::npos)
            return s;
    return r->body;
}

// Runs `program args...` in the peer namespace (blank-separated words) and
// returns what it printed; its exit code in `exitCode`.
inline std::string runInPeer(const std::string &program, const std::vector<std::string> &args, int &exitCode) {
    std::string cmd = "sandbox-peer " + program;
    for (const auto &a : args) cmd += " " + a;
    FILE *f = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    exitCode = f ? WEXITSTATUS(::pclose(f)) : -1;
    return out;
}

inline std::string buildDir() {
    const char *b = std::getenv("VOMIRA_BUILD");
    return b ? b : "";
}

inline std::string serverBinary() { return buildDir() + "/core/backend/server/server"; }

inline std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool fileExists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t fileMode(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Writes a file, creating its directories.
inline void writeFile(const std::string &path, const std::string &data, mode_t mode = 0644) {
    std::string dir = path.substr(0, path.rfind('/'));
    for (std::size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    f.close();
    ::chmod(path.c_str(), mode);
}

// Polls until cond() holds or the deadline passes.
inline bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Lines of /sandbox/fake.log as fields: {time, name, arg1, ...}.
inline std::vector<std::vector<std::string>> fakeLog() {
    std::vector<std::vector<std::string>> out;
    std::stringstream ss(readFile("/sandbox/fake.log"));
    std::string line;
    while (std::getline(ss, line)) {
        std::vector<std::string> f;
        std::size_t i = 0;
        for (;;) {
            std::size_t j = line.find('\t', i);
            f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 1;
        }
        out.push_back(f);
    }
    return out;
}

// The fake commands' calls without their time stamps: {name, arg1, ...}.
inline std::vector<std::vector<std::string>> fakeCalls() {
    auto log = fakeLog();
    for (auto &l : log)
        if (!l.empty()) l.erase(l.begin());
    return log;
}

inline std::string syslogText() { return readFile("/sandbox/syslog.log"); }

inline bool syslogHas(const std::string &text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return waitFor([&] { return syslogText().find(text) != std::string::npos; }, deadline);
}

inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A TCP connection to 127.0.0.1:port (TCP_NODELAY set); -1 when refused.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads what the server sends until it closes the connection (or nothing
// comes for `seconds`), then closes `fd`.
inline std::string readUntilClosed(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

// Bytes the server has not read yet from the connection whose client end is
// `fd` (-1 once the server has closed it).
inline long unreadByServer(int fd, int serverPort) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    char local[16], remote[16];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", ntohs(a.sin_port));
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // column names
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, loc, rem, state, queues;
        f >> slot >> loc >> rem >> state >> queues;
        if (loc.size() > 5 && loc.compare(loc.size() - 5, 5, local) == 0 && rem.size() > 5 &&
            rem.compare(rem.size() - 5, 5, remote) == 0 && state == "01")
            return std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return -1;
}

// Waits until the server has read everything sent on fd. Looked at every
// millisecond: a body sent a byte at a time must not take longer than the
// server gives a slow body, however busy the machine.
inline bool readByServer(int fd, int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unreadByServer(fd, port) > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends requests in pieces on one connection, each once the server has read
// everything before it (so its reads end where the pieces do), and returns
// all it sent back until it closed the connection.
inline std::string sendInPieces(int port, const std::vector<std::string> &pieces) {
    const int fd = connectLoopback(port);
    if (fd < 0) return "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && !readByServer(fd, port)) break;
        if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pieces[i].size()))
            break;
    }
    return readUntilClosed(fd, 30);
}

// One HTTP reply of a raw exchange.
struct RawReply {
    std::string status; // the status line
    std::string head;   // the header lines
    std::string body;   // as many bytes as its Content-Length gives
};

// The replies that one connection received, one after the other; a last one
// cut short has "(cut)" before its status line.
inline std::vector<RawReply> splitReplies(const std::string &text) {
    std::vector<RawReply> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            out.push_back({"(cut) " + text.substr(at, 200), "", ""});
            break;
        }
        RawReply r;
        const std::size_t line = text.find("\r\n", at);
        r.status = text.substr(at, line - at);
        r.head = text.substr(line + 2, end - line - 2);
        std::string lower = r.head;
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t cl = lower.find("content-length: ");
        const std::size_t length = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16));
        r.body = text.substr(end + 4, length);
        out.push_back(r);
        at = end + 4 + length;
    }
    return out;
}

// The replies as "code body" texts to compare with `like`: the code alone
// where `like` has a code alone at that place.
inline std::vector<std::string> describeLike(const std::vector<RawReply> &replies, const std::vector<std::string> &like) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const RawReply &r = replies[i];
        const std::string code = r.status.size() >= 12 ? r.status.substr(9, 3) : r.status;
        out.push_back(i < like.size() && like[i].size() == 3 ? code : code + " " + r.body);
    }
    return out;
}

// Whether a header line of the reply holds `word` (lower case), letter case aside.
inline bool headMentions(const RawReply &r, const std::string &word) {
    std::string lower = r.head;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// Raises this process's limit of open files to `want` (at most the hard
// limit), for tests and figures that hold many connections.
inline void raiseFileLimit(rlim_t want) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= want) return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

// Connections to a server that hold places without ever completing a
// request: each has sent `first` (perhaps nothing); drip() sends each one
// more byte of a request head that never ends.
class ConnectionFlood {
public:
    ConnectionFlood(int port, int count, const std::string &first) : sent_(first.size()) {
        raiseFileLimit(static_cast<rlim_t>(count) + 1024);
        for (int i = 0; i < count; ++i) {
            int fd = connectLoopback(port);
            if (fd < 0) break;
            if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
    }
    ~ConnectionFlood() {
        for (int fd : fds_) ::close(fd);
    }
    ConnectionFlood(const ConnectionFlood &) = delete;
    ConnectionFlood &operator=(const ConnectionFlood &) = delete;

    std::size_t opened() const { return fds_.size(); }
    // Connections the server has closed (or reset) so far.
    std::size_t closedByServer() const {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN | POLLRDHUP, 0});
        ::poll(p.data(), p.size(), 0);
        std::size_t n = 0;
        for (const pollfd &q : p)
            if (q.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) ++n;
        return n;
    }
    void drip() {
        static const std::string head = "GET /vx/v1/ping HTTP/1.1\r\nX-Drip: ";
        const char c = sent_ < head.size() ? head[sent_] : 'x';
        ++sent_;
        for (int fd : fds_) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

private:
    std::vector<int> fds_;
    std::size_t sent_;
};

// The server program running in the sandbox.
class ServerProcess {
public:
    ~ServerProcess() { stop(); }

    struct Options {
        std::vector<std::string> wrapper;      // e.g. {"faketime", "2023-01-01 12:00:00"}
        std::string dataDir = "/opt/vomira/data";
        std::string storageDir = "/opt/vomira/storage";
        std::vector<std::string> extraArgs;    // after the storage directory
        bool omitStorage = false;              // start with two arguments only
        std::vector<std::string> env;          // extra "NAME=value" entries
    };

    // Starts the server on a free loopback port and waits until it answers.
    bool start() { return start(Options{}); }
    bool start(const Options &o) {
        port_ = freePort();
        std::vector<std::string> argv = o.wrapper;
        argv.push_back(serverBinary());
        argv.push_back("127.0.0.1:" + std::to_string(port_));
        argv.push_back(o.dataDir);
        if (!o.omitStorage) argv.push_back(o.storageDir);
        for (const auto &a : o.extraArgs) argv.push_back(a);
        pid_ = spawn(argv, o.env, "/sandbox/server.stderr");
        if (pid_ <= 0) return false;
        return waitReady();
    }

    // Runs the server with these arguments to its end and returns the exit status.
    static int runToExit(const std::vector<std::string> &args, const std::string &stderrPath) {
        std::vector<std::string> argv = {serverBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = spawn(argv, {}, stderrPath);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Start-up loads every component over the bus, which on a loaded machine
    // takes a while: wait up to 40 s, as long as the process keeps running.
    bool waitReady() {
        return waitFor([&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return true; // exited: stop waiting
            }
            httplib::Client c("127.0.0.1", port_);
            c.set_connection_timeout(0, 200000);
            return static_cast<bool>(c.Get("/vx/"));
        }, std::chrono::seconds(40)) && pid_ > 0;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 250; ++i) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(30, 0);
        return c;
    }

private:
    static pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &stderrPath) {
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        for (const auto &e : env) ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }

    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace vxtest
