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
//   server_load_bench floods [--seconds 12]
//     a GET on a new connection every 100 ms while connections hold the
//     server's places without completing a request: none (the baseline), 300
//     that send a header byte every 2 s, 2000 that send nothing; per flood
//     answered, failed (no reply within 20 s), p50, p99, max.
//
// Figures only: the exit status is 0 whenever the run itself worked.

#include "../../tests/core/backend/server/server_fixture.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) { return vxtest::connectLoopback(port); }

// Reads one reply; its status, or 0 on a time-out or a closed connection.
// `closes` tells whether the server ends the connection after it.
int readReply(int fd, int timeoutMs, bool &closes) {
    std::string got;
    char buf[8192];
    closes = false;
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t cl = got.find("Content-Length: ");
            const std::size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
            if (got.size() >= end + 4 + len) {
                closes = got.find("Connection: close") < end;
                return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
            }
        }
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
    const auto t0 = Clock::now();
    int fd = connectTo(port);
    bool closes;
    int status = 0;
    if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) status = readReply(fd, timeoutMs, closes);
    if (fd >= 0) ::close(fd);
    us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    return status;
}

struct LoadFigures {
    double seconds = 0;
    std::size_t requests = 0, errors = 0;
    std::vector<long> latUs;
};

double pct(std::vector<long> &v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))]) / 1000.0;
}

LoadFigures runLoad(int port, int connections, int seconds, const std::vector<std::string> &paths) {
    LoadFigures f;
    std::mutex m;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            const std::string req = "GET " + paths[static_cast<std::size_t>(i) % paths.size()] +
                                    " HTTP/1.1\r\nHost: bench\r\n\r\n";
            std::vector<long> lat;
            std::size_t errors = 0;
            int fd = -1;
            while (Clock::now() < until) {
                if (fd < 0 && (fd = connectTo(port)) < 0) {
                    ++errors;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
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
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

void printLoad(const char *name, LoadFigures f) {
    std::printf("%-10s requests/s %9.0f  p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  errors %zu  (%zu requests)\n", name,
                static_cast<double>(f.requests) / f.seconds, pct(f.latUs, 0.50), pct(f.latUs, 0.99),
                pct(f.latUs, 1.0 - 1e-12), f.errors, f.requests);
}

// A bare responder: one thread per connection, a canned reply per request head.
class CannedResponder {
public:
    CannedResponder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    static const std::string reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
                    std::string in;
                    char buf[4096];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                        in.append(buf, static_cast<std::size_t>(n));
                        std::size_t e;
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

long statusKiB(pid_t pid, const char *key) {
    std::istringstream in(vxtest::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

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
    if (!path.empty()) paths = {path};
    std::printf("keep-alive GET load: %d connections, %d s each run\n", connections, seconds);
    printLoad("server", runLoad(server.port(), connections, seconds, paths));
    server.stop();
    CannedResponder canned;
    printLoad("baseline", runLoad(canned.port(), connections, seconds, {"/a", "/b"}));
    return 0;
}

int uploads(int seconds, int clients, int mib) {
    vxtest::ServerProcess server;
    if (!startServer(server)) return 1;
    const int port = server.port();
    {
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
    const std::size_t bodyBytes = static_cast<std::size_t>(mib) * 1024 * 1024;
    static const std::string chunk(64 * 1024, 'x');
    std::atomic<int> answered{0}, sentWhole{0};
    std::atomic<long> peakRss{0};
    std::atomic<bool> done{false};

    std::thread sampler([&] {
        while (!done.load()) {
            long r = statusKiB(server.pid(), "VmRSS:");
            if (r > peakRss.load()) peakRss.store(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<long> getLat;
    int getFailed = 0;
    std::thread prober([&] {
        while (Clock::now() < until) {
            long us = 0;
            if (getOnce(port, "/vx/v1/packages/config", 5000, us) == 200)
                getLat.push_back(us);
            else
                ++getFailed;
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
                if (::poll(&p, 1, 100) <= 0) continue;
                const std::size_t n = std::min(chunk.size(), bodyBytes - sent);
                ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN) break;
                if (w > 0) sent += static_cast<std::size_t>(w);
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // slowly: about 6 MB/s at most
            }
            if (sent == bodyBytes) {
                ++sentWhole;
                bool closes;
                while (Clock::now() < until) {
                    if (readReply(fd, 100, closes) != 0) {
                        ++answered;
                        break;
                    }
                }
            }
            ::close(fd);
        });
    }
    for (auto &t : up) t.join();
    prober.join();
    done.store(true);
    sampler.join();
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

int floods(int seconds) {
    vxtest::ServerProcess server;
    if (!startServer(server)) return 1;
    const int port = server.port();
    struct Flood {
        const char *name;
        int count;
        const char *first;
        bool drip;
    };
    const Flood kinds[] = {{"none", 0, "", false}, {"drip 300", 300, "G", true}, {"silent 2000", 2000, "", false}};
    std::printf("GET on a new connection every 100 ms for %d s while a flood holds the places\n", seconds);
    for (const Flood &f : kinds) {
        vxtest::ConnectionFlood flood(port, f.count, f.first);
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        std::atomic<bool> stop{false};
        std::thread dripping([&] {
            auto next = Clock::now() + std::chrono::seconds(2);
            while (f.drip && !stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (Clock::now() < next) continue;
                flood.drip();
                next += std::chrono::seconds(2);
            }
        });
        std::mutex m;
        std::vector<long> lat;
        int failed = 0;
        std::vector<std::thread> probes;
        while (Clock::now() < until) {
            probes.emplace_back([&] {
                long us = 0;
                const int status = getOnce(port, "/vx/v1/system/is_zoneinfo_available", 20000, us);
                std::lock_guard<std::mutex> g(m);
                if (status == 200)
                    lat.push_back(us);
                else
                    ++failed;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto &t : probes) t.join();
        stop.store(true);
        dripping.join();
        std::printf("%-12s opened %4zu  answered %4zu  failed %4d  p50 %9.3f ms  p99 %9.3f ms  max %9.3f ms\n", f.name,
                    flood.opened(), lat.size(), failed, pct(lat, 0.5), pct(lat, 0.99), pct(lat, 1.0 - 1e-12));
    }
    std::printf("server still running: %s\n", server.running() ? "yes" : "no");
    return 0;
}

int argValue(int argc, char **argv, const char *name, int def) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load") {
        std::string path;
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--path") == 0) path = argv[i + 1];
        return load(argValue(argc, argv, "--seconds", 30), argValue(argc, argv, "--connections", 100), path);
    }
    if (mode == "uploads")
        return uploads(argValue(argc, argv, "--seconds", 60), argValue(argc, argv, "--clients", 200),
                       argValue(argc, argv, "--mib", 16));
    if (mode == "floods") return floods(argValue(argc, argv, "--seconds", 12));
    std::fprintf(stderr,
                 "usage: %s load [--seconds N] [--connections N] | uploads [--seconds N] [--clients N] [--mib N] | "
                 "floods [--seconds N]\n",
                 argv[0]);
    return 2;
}
