// Load figures of the real server inside the device sandbox (all traffic on
// the sandbox's own loopback).
//
//   server_load_bench load [--seconds 30] [--connections 100] [--path /vx/v1/...]
//     keep-alive GET load on two cheap routes that write no log line (the API's
//     GET /vx/v1/system/is_zoneinfo_available and a small static file):
//     requests/s, p50, p99, max, errors; then the same load on a bare
//     canned-reply responder in this process, the baseline. --path loads one
//     route instead (GET /system/datetime logs a line per request, so it
//     measures the log path too).
//   server_load_bench uploads [--seconds 60] [--clients 200] [--mib 16]
//     that many clients upload bodies of that size slowly at once; the
//     server's idle and peak RSS, uploads answered, and a GET on a new
//     connection every 200 ms meanwhile (answered, p50, max).
//   server_load_bench floods [--seconds 60]
//     GET /vx/v1/player/status every 100 ms, on a kept-alive connection and on
//     a new connection per poll, while connections hold the server's places
//     without completing a request: none (the baseline), 300 and 1000 that
//     send a header byte every 1-5 s, 2000 that send nothing (each reopened
//     when the server closes it); per flood and client answered (a failure:
//     no reply within 20 s), p50, p99, max, p99 against the baseline's, and
//     the server's CPU use meanwhile.
//
// Figures only: the exit status is 0 whenever the run itself worked.

#include "../../tests/core/backend/server/server_fixture.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// Gives a descriptor that the caller must close; callers take a negative value as a failed
// connect.
int connectTo(int port) { return vxtest::connectLoopback(port); }

// Reads one reply; its status, or 0 on a time-out or a closed connection.
// `closes` tells whether the server ends the connection after it.
int readReply(int fd, int timeoutMs, bool &closes) {
    // Holds head and body of one reply, however many pieces they arrive in. It is local, so bytes
    // beyond that reply are lost with it: send one request at a time on a connection and read its
    // reply before the next.
    std::string got;
    char buf[8192];
    closes = false;
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t cl = got.find("Content-Length: ");
            // The 16 skips the header name, colon and space. A missing header, or a match that
            // lies in the body, counts as length 0.
            const std::size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
            // The reply is whole once the head, its four-byte terminator and the body are in. For
            // CannedResponder's reply the terminator starts at offset 66, so 66 + 4 + 2 = 72 bytes
            // are needed.
            if (got.size() >= end + 4 + len) {
                closes = got.find("Connection: close") < end;
                // The status digits follow the nine characters of "HTTP/1.1 ".
                return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
            }
        }
        // The time limit applies to each wait for more bytes and starts afresh after every piece
        // received.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return 0;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// One GET on a new connection: its status (0 when none came within
// timeoutMs) and the time it took, microseconds.
int getOnce(int port, const std::string &path, int timeoutMs, long &us) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    // The clock starts before the connect and is read after the close, so the figure includes
    // setting the connection up. It is set on failure too; callers keep it only with a 200.
    const auto t0 = Clock::now();
    int fd = connectTo(port);
    bool closes;
    int status = 0;
    if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) status = readReply(fd, timeoutMs, closes);
    if (fd >= 0) ::close(fd);
    us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    return status;
}

// The count of requests covers replies with status 200, each with one entry in latUs; everything
// else is in errors. The vector is in no useful order until pct() sorts it.
struct LoadFigures {
    double seconds = 0;
    std::size_t requests = 0, errors = 0;
    std::vector<long> latUs;
};

// Sorts the caller's vector in place and turns microseconds into milliseconds; an empty vector
// gives 0.
double pct(std::vector<long> &v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the count, cut to a whole number and held to the last element. Four
    // samples of 1000, 2000, 3000 and 4000 us at p = 0.5 give index 2, so 3.0 ms. Callers ask for
    // the maximum with a p just under 1, which lands on the last element.
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))]) / 1000.0;
}

LoadFigures runLoad(int port, int connections, int seconds, const std::vector<std::string> &paths) {
    LoadFigures f;
    // Guards f. Each thread gathers its own figures and takes the lock once, at its end, so the
    // threads do not contend while they measure.
    std::mutex m;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            // A connection keeps one path for the whole run, handed out in turn: 100 connections
            // over two paths make 50 each. The list must not be empty, as its size is the divisor.
            const std::string req = "GET " + paths[static_cast<std::size_t>(i) % paths.size()] +
                                    " HTTP/1.1\r\nHost: bench\r\n\r\n";
            std::vector<long> lat;
            std::size_t errors = 0;
            int fd = -1;
            while (Clock::now() < until) {
                if (fd < 0 && (fd = connectTo(port)) < 0) {
                    ++errors;
                    // Without the pause, a refused connect would make this thread spin and inflate
                    // the error count.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // Taken after the connect, so unlike getOnce() the latency here leaves connection
                // setup out.
                const auto t0 = Clock::now();
                bool closes = false;
                int status = 0;
                if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
                    status = readReply(fd, 2000, closes);
                const auto t1 = Clock::now();
                if (status == 200) {
                    lat.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
                } else {
                    ++errors;
                    // After a time-out the reply may still arrive, and would then be read as the
                    // answer to the next request. Dropping the connection rules that out.
                    closes = true;
                }
                if (closes) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
            std::lock_guard<std::mutex> g(m);
            f.requests += lat.size();
            f.errors += errors;
            f.latUs.insert(f.latUs.end(), lat.begin(), lat.end());
        });
    }
    for (auto &t : threads) t.join();
    // Measured after the joins instead of taken from the argument, because a request in flight at
    // the deadline is still waited for and counted.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

// Takes a copy because pct() reorders the samples. The rate counts the 200 replies only.
void printLoad(const char *name, LoadFigures f) {
    std::printf("%-10s requests/s %9.0f  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  errors %zu  (%zu requests)\n", name,
                static_cast<double>(f.requests) / f.seconds, pct(f.latUs, 0.50), pct(f.latUs, 0.99),
                pct(f.latUs, 1.0 - 1e-12), f.errors, f.requests);
}

// A bare responder: one thread per connection, a canned reply per request head.
class CannedResponder {
public:
    // The listening socket is ready and its port known before the constructor returns, so a client
    // can connect straight away.
    CannedResponder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() then tells
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, SOMAXCONN);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The way out of the accept loop: the destructor shuts the socket down, which
                // makes the accept fail.
                if (c < 0) return;
                // Sends each small reply at once instead of letting the kernel hold it back to
                // merge it with later data.
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Detached, so nothing waits for it. It owns its socket by value and uses no
                // member of the responder, so it can outlive the object; it ends when the client
                // closes or a receive fails.
                std::thread([c] {
                    static const std::string reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
                    std::string in;
                    char buf[4096];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                        in.append(buf, static_cast<std::size_t>(n));
                        std::size_t e;
                        // One receive may bring several heads or part of one. Each complete head
                        // gets a reply and is removed, and a partial one stays for the next
                        // receive. Bodies are not parsed, so this suits requests without one.
                        while ((e = in.find("\r\n\r\n")) != std::string::npos) {
                            in.erase(0, e + 4);
                            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                        }
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    // The shutdown has to come before the join, since it is what wakes the thread blocked in
    // accept. Destroying a thread object that was not joined would end the process.
    ~CannedResponder() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The key must include its colon and begin the line. With "VmRSS:", a line reading "VmRSS: 20480
// kB" gives 20480, as the conversion skips leading blanks and stops at the unit. Without such a
// line the result is -1.
long statusKiB(pid_t pid, const char *key) {
    std::istringstream in(vxtest::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Empties the data directory first, so each mode begins from the same state, and puts the static
// file in place before the server starts. load() fetches that file as /bench.txt.
bool startServer(vxtest::ServerProcess &server) {
    std::system("rm -rf /opt/vomira/data/*");
    ::mkdir("/opt/vomira/data/cfg", 0755);
    std::system("mkdir -p /opt/vomira/data/static/zavereve/client");
    vxtest::writeFile("/opt/vomira/data/static/zavereve/client/bench.txt", "bench\n");
    if (!server.start()) {
        std::fprintf(stderr, "server did not start: %s\n", vxtest::readFile("/sandbox/server.stderr").c_str());
        return false;
    }
    return true;
}

int load(int seconds, int connections, const std::string &path) {
    vxtest::ServerProcess server;
    if (!startServer(server)) return 1;
    std::vector<std::string> paths = {"/vx/v1/system/is_zoneinfo_available", "/bench.txt"};
    // A given path replaces both defaults, so every connection then loads that one route.
    if (!path.empty()) paths = {path};
    std::printf("keep-alive GET load: %d connections, %d s each run\n", connections, seconds);
    printLoad("server", runLoad(server.port(), connections, seconds, paths));
    // Stopped before the baseline runs, so that the server does not share the CPU with the
    // responder.
    server.stop();
    CannedResponder canned;
    // The responder never looks at the path, so these two are arbitrary.
    printLoad("baseline", runLoad(canned.port(), connections, seconds, {"/a", "/b"}));
    return 0;
}

// Three kinds of thread run side by side: the clients that upload, a prober that times GETs, and a
// sampler that watches the server's memory. The first two stop by the common deadline, the sampler
// by a flag set after them.
int uploads(int seconds, int clients, int mib) {
    vxtest::ServerProcess server;
    if (!startServer(server)) return 1;
    const int port = server.port();
    {
        // One request before the idle reading, so memory the server takes up for its first request
        // counts as idle and not as the cost of uploads.
        bool closes;
        int fd = connectTo(port);
        const std::string req = "GET /vx/v1/packages/config HTTP/1.1\r\nHost: bench\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        readReply(fd, 2000, closes);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = statusKiB(server.pid(), "VmRSS:");
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    // Widened before multiplying, since 2048 MiB would already overflow an int. The default 16
    // gives 16777216 bytes.
    const std::size_t bodyBytes = static_cast<std::size_t>(mib) * 1024 * 1024;
    static const std::string chunk(64 * 1024, 'x');
    std::atomic<int> answered{0}, sentWhole{0};
    std::atomic<long> peakRss{0};
    std::atomic<bool> done{false};

    std::thread sampler([&] {
        while (!done.load()) {
            long r = statusKiB(server.pid(), "VmRSS:");
            // The separate load and store are enough because the sampler is the only writer.
            if (r > peakRss.load()) peakRss.store(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // This and the failure count are written by the prober alone and read after its join, so they
    // need no lock.
    std::vector<long> getLat;
    int getFailed = 0;
    std::thread prober([&] {
        while (Clock::now() < until) {
            long us = 0;
            if (getOnce(port, "/vx/v1/packages/config", 5000, us) == 200)
                getLat.push_back(us);
            else
                ++getFailed;
            // The pause follows the reply, so slow replies make the probes rarer instead of piling
            // them up.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::vector<std::thread> up;
    for (int i = 0; i < clients; ++i) {
        up.emplace_back([&] {
            int fd = connectTo(port);
            if (fd < 0) return;
            const std::string head = "POST /vx/v1/system/datetime HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                                     "application/json\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            std::size_t sent = 0;
            while (sent < bodyBytes && Clock::now() < until) {
                pollfd p{fd, POLLOUT, 0};
                // The short poll brings the loop back to the deadline check even when the server
                // has stopped reading and the socket buffer is full.
                if (::poll(&p, 1, 100) <= 0) continue;
                // The last piece may be shorter than a chunk. At 16 MiB there are 256 chunks of 64
                // KiB, so with the 10 ms pauses a client needs at least 2.56 s.
                const std::size_t n = std::min(chunk.size(), bodyBytes - sent);
                ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN) break;
                // The socket may take less than offered, so progress is counted by what was
                // accepted; a full buffer leaves it unchanged and the piece is tried again.
                if (w > 0) sent += static_cast<std::size_t>(w);
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // slowly: about 6 MB/s at most
            }
            // False when the deadline or a send error cut the upload short; such a client is in
            // neither count.
            if (sent == bodyBytes) {
                ++sentWhole;
                bool closes;
                while (Clock::now() < until) {
                    // Any status counts as answered, not just 200. The short time-out lets the
                    // loop notice the deadline.
                    if (readReply(fd, 100, closes) != 0) {
                        ++answered;
                        break;
                    }
                }
            }
            ::close(fd);
        });
    }
    // The order matters: the sampler is stopped last, so that it covers the uploads and probes to
    // their end.
    for (auto &t : up) t.join();
    prober.join();
    done.store(true);
    sampler.join();
    // The kernel's own high-water mark catches a peak that falls between two samples 50 ms apart.
    const long hwm = statusKiB(server.pid(), "VmHWM:");
    const long peak = std::max(peakRss.load(), hwm);
    std::printf("slow uploads: %d clients x %d MiB for %d s\n", clients, mib, seconds);
    std::printf("server RSS  idle %.1f MiB  peak %.1f MiB  peak above idle %.1f MiB\n", idle / 1024.0, peak / 1024.0,
                (peak - idle) / 1024.0);
    std::printf("uploads     sent whole %d  answered %d\n", sentWhole.load(), answered.load());
    std::printf("GET meanwhile (new connection each): answered %zu  failed %d  p50 %.3f ms  max %.3f ms\n",
                getLat.size(), getFailed, pct(getLat, 0.5), pct(getLat, 1.0 - 1e-12));
    std::printf("server still running: %s\n", server.running() ? "yes" : "no");
    return 0;
}

// Connections that hold the server's places without completing a request:
// each sends a request head a byte at a time, every 1 to 5 s (its own pace),
// or nothing at all. One the server closes is opened again at once, as an
// attacker would.
class HoldingFlood {
public:
    // The file limit is raised before the first connect, with 1024 to spare for other descriptors.
    // The thread starts last, so the connections and the random generator are used by one thread
    // at a time.
    HoldingFlood(int port, int count, bool drip) : port_(port), drip_(drip) {
        vxtest::raiseFileLimit(static_cast<rlim_t>(count) + 1024);
        for (int i = 0; i < count; ++i) conns_.push_back(open(Clock::now()));
        thread_ = std::thread([this] { run(); });
    }
    // Joins before closing, because run() may still be polling or reopening these descriptors. It
    // checks the flag once per pass, about every 50 ms.
    ~HoldingFlood() {
        stop_.store(true);
        thread_.join();
        for (const Conn &c : conns_)
            if (c.fd >= 0) ::close(c.fd);
    }
    std::size_t size() const { return conns_.size(); }
    std::size_t reopened() const { return reopened_.load(); }

private:
    // Does not close its descriptor when destroyed or overwritten, so whoever replaces or drops
    // one must close it first. A negative descriptor means the connect failed.
    struct Conn {
        int fd = -1;
        std::size_t sent = 0;
        Clock::time_point next;
        int periodMs = 0;
    };
    Conn open(Clock::time_point now) {
        Conn c;
        c.fd = connectTo(port_);
        // The remainder is 0 to 4000, so the period is 1000 to 5000 ms. The first due time falls
        // at random within one period, which keeps the connections from sending in step.
        c.periodMs = 1000 + static_cast<int>(rng_() % 4001);
        c.next = now + std::chrono::milliseconds(rng_() % static_cast<unsigned>(c.periodMs));
        if (c.fd >= 0 && drip_) sendByte(c);
        return c;
    }
    static void sendByte(Conn &c) {
        static const std::string head = "GET /vx/v1/player/status HTTP/1.1\r\nX-Drip: ";
        // Walks through the 43 bytes of the fixed text, then repeats x as the value of the last
        // header. The blank line that ends a head is never sent, so the request stays incomplete.
        const char ch = c.sent < head.size() ? head[c.sent] : 'x';
        ++c.sent;
        ::send(c.fd, &ch, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    void run() {
        std::vector<pollfd> p(conns_.size());
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto now = Clock::now();
            // Filled again each pass because a reopened connection may have another descriptor.
            // poll() skips negative ones, and the loop below handles those itself.
            for (std::size_t i = 0; i < conns_.size(); ++i) p[i] = {conns_[i].fd, POLLIN | POLLRDHUP, 0};
            ::poll(p.data(), p.size(), 0);
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                Conn &c = conns_[i];
                // No complete request was sent, so readable data can only be the server giving up
                // on the connection or closing it; either way it is replaced.
                if (c.fd < 0 || (p[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
                    if (c.fd >= 0) ::close(c.fd);
                    c = open(now);
                    // Counts attempts: a connect that fails is counted too, and tried again on the
                    // next pass.
                    ++reopened_;
                    continue;
                }
                if (drip_ && now >= c.next) {
                    sendByte(c);
                    // Advances from the due time and not from now, so the 50 ms steps of the loop
                    // do not stretch the period.
                    c.next += std::chrono::milliseconds(c.periodMs);
                }
            }
        }
    }
    int port_;
    bool drip_;
    std::vector<Conn> conns_;
    // The fixed seed gives the same sequence of periods and offsets in each run.
    std::minstd_rand rng_{12345};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

// Server CPU time so far (user and system), seconds.
double cpuSeconds(pid_t pid) {
    std::string stat = vxtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so
    // counting fields is reliable only after the last closing one.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The text now begins at field 3. Fields 14 and 15 are user and system time in clock ticks:
    // 250 and 50 at 100 ticks a second make 3 s.
    for (int i = 3; i <= 15 && (in >> field); ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A client polling every 100 ms, on one kept-alive connection (opened again
// when the server closes it) or on a new connection per poll.
struct Poller {
    // floods() fills this struct by position, so the order of the members matters.
    bool reuse;
    std::vector<long> lat;
    int failed = 0;
    void run(int port, const std::string &path, Clock::time_point until) {
        const std::string keep = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
        int fd = -1;
        auto next = Clock::now();
        while (Clock::now() < until) {
            long us = 0;
            int status = 0;
            if (reuse) {
                // Started before a possible reconnect, so reopening counts toward the latency, as
                // it does in getOnce().
                const auto t0 = Clock::now();
                if (fd < 0) fd = connectTo(port);
                bool closes = true;
                if (fd >= 0 && ::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(keep.size()))
                    status = readReply(fd, 20000, closes);
                // Closed after a time-out as well, so that a late reply is not taken for the
                // answer to the next poll.
                if (status == 0 || closes) {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
                us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            } else {
                status = getOnce(port, path, 20000, us);
            }
            if (status == 200)
                lat.push_back(us);
            else
                ++failed;
            // Due times stay on a fixed 100 ms grid. After a poll that took 350 ms, the ones due
            // at 100, 200 and 300 ms follow without a pause until the schedule is caught up.
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        if (fd >= 0) ::close(fd);
    }
};

int floods(int seconds) {
    vxtest::ServerProcess server;
    if (!startServer(server)) return 1;
    const int port = server.port();
    const std::string path = "/vx/v1/player/status";
    struct Kind {
        const char *name;
        int count;
        bool drip;
    };
    // The row without a flood has to come first, since the later rows are divided by its p99.
    const Kind kinds[] = {{"none", 0, false}, {"drip 300", 300, true}, {"drip 1000", 1000, true},
                          {"silent 2000", 2000, false}};
    std::printf("GET %s every 100 ms for %d s, on a kept-alive connection and on a new connection per poll,\n"
                "while connections hold places without completing a request (dripping a head byte every 1-5 s,\n"
                "or silent; each reopened when the server closes it)\n",
                path.c_str(), seconds);
    // One baseline per client, indexed like the pollers: 0 for the reused connection, 1 for new
    // ones.
    double baseP99[2] = {0, 0};
    for (const Kind &k : kinds) {
        // Lives for one turn of the loop, so its connections are closed before the next kind opens
        // its own. The server keeps running through all kinds.
        std::unique_ptr<HoldingFlood> flood;
        if (k.count > 0) flood = std::make_unique<HoldingFlood>(port, k.count, k.drip);
        // The flood settles (every connection open, the first bytes sent).
        std::this_thread::sleep_for(std::chrono::seconds(k.count > 0 ? 2 : 0));
        // Read after the settling pause, so the cost of opening the flood's connections is left
        // out.
        const double cpu0 = cpuSeconds(server.pid());
        const auto t0 = Clock::now();
        const auto until = t0 + std::chrono::seconds(seconds);
        Poller pollers[2] = {{true, {}, 0}, {false, {}, 0}};
        std::thread a([&] { pollers[0].run(port, path, until); });
        std::thread b([&] { pollers[1].run(port, path, until); });
        a.join();
        b.join();
        // The real duration, as a last poll may wait well past the deadline. CPU use is relative
        // to one core: 15 s of CPU time over 60 s is 25 %, and several busy threads can exceed 100
        // %.
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = (cpuSeconds(server.pid()) - cpu0) / wall * 100.0;
        for (int i = 0; i < 2; ++i) {
            Poller &p = pollers[i];
            // Every 100 ms a poll is due; one that waits holds up the next.
            const std::size_t total = std::max(p.lat.size() + static_cast<std::size_t>(p.failed),
                                               static_cast<std::size_t>(seconds) * 10);
            const double p99 = pct(p.lat, 0.99);
            if (k.count == 0) baseP99[i] = p99;
            // Measured against the polls due, not those made: 300 answered in a 60 s run, where
            // 600 were due, is 50 %.
            const double share = total ? 100.0 * static_cast<double>(p.lat.size()) / static_cast<double>(total) : 0;
            std::printf("%-12s %-9s answered %4zu of %4zu due (%5.1f %%)  p50 %8.3f ms  p99 %9.3f ms  max %9.3f ms"
                        "  p99/base %6.1f  server CPU %5.1f %%  reopened %zu\n",
                        k.name, p.reuse ? "reused" : "new conn", p.lat.size(), total, share, pct(p.lat, 0.5), p99,
                        pct(p.lat, 1.0 - 1e-12), baseP99[i] > 0 ? p99 / baseP99[i] : 0.0, cpu,
                        flood ? flood->reopened() : 0);
        }
    }
    std::printf("server still running: %s\n", server.running() ? "yes" : "no");
    return 0;
}

// Begins after the mode word. The first match wins, and a name with no value after it is ignored,
// leaving the default. Text that is not a number gives 0.
int argValue(int argc, char **argv, const char *name, int def) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

} // namespace

int main(int argc, char **argv) {
    // Otherwise a write to a connection the other side has closed could end the process. The sends
    // in this program also pass MSG_NOSIGNAL, so this covers writes made elsewhere in the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load") {
        std::string path;
        // Unlike argValue(), the last occurrence wins here.
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--path") == 0) path = argv[i + 1];
        return load(argValue(argc, argv, "--seconds", 30), argValue(argc, argv, "--connections", 100), path);
    }
    if (mode == "uploads")
        return uploads(argValue(argc, argv, "--seconds", 60), argValue(argc, argv, "--clients", 200),
                       argValue(argc, argv, "--mib", 16));
    if (mode == "floods") return floods(argValue(argc, argv, "--seconds", 60));
    // Reached with no mode or an unknown one; the status 2 sets it apart from the 1 of a server
    // that did not start.
    std::fprintf(stderr,
                 "usage: %s load [--seconds N] [--connections N] | uploads [--seconds N] [--clients N] [--mib N] | "
                 "floods [--seconds N]\n",
                 argv[0]);
    return 2;
}
