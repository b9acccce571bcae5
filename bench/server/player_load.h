#pragma once

// Load on the player API of the real server inside the device sandbox: keep-alive
// clients polling routes, their latency figures, and a recording made over the bus
// from the known stream of the peer namespace.

#include "server_fixture.h"

#include "bus/dbus_client.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace vxbench {

using Clock = std::chrono::steady_clock;

// The resident memory of a process in KiB; -1 when it cannot be read.
inline long rssKiB(pid_t pid) {
    std::istringstream in(vxtest::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Figures {
    std::vector<double> ms;
    long errors = 0;
    double seconds = 0;   // the length of the load, for the request rate
    void print(const char *what) {
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
        if (seconds > 0)
            std::printf("%-34s n=%zu req/s=%.0f p50=%.3f ms p99=%.3f ms max=%.3f ms errors=%ld\n", what, ms.size(),
                        static_cast<double>(ms.size()) / seconds, at(0.50), at(0.99), ms.empty() ? 0.0 : ms.back(), errors);
        else
            std::printf("%-34s n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms errors=%ld\n", what, ms.size(), at(0.50),
                        at(0.99), ms.empty() ? 0.0 : ms.back(), errors);
        std::fflush(stdout);
    }
};

// `clients` keep-alive clients GET for `seconds`; client i polls paths[i % n].
// The figures of each path, in the order of `paths`.
inline std::vector<Figures> poll(int port, const std::vector<std::string> &paths, int clients, int seconds) {
    std::mutex m;
    std::vector<Figures> all(paths.size());
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const std::size_t which = static_cast<std::size_t>(i) % paths.size();
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_tcp_nodelay(true);
            c.set_read_timeout(10, 0);
            Figures mine;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                auto res = c.Get(paths[which]);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!res || res->status != 200)
                    ++mine.errors;
                else
                    mine.ms.push_back(ms);
            }
            std::lock_guard<std::mutex> g(m);
            all[which].ms.insert(all[which].ms.end(), mine.ms.begin(), mine.ms.end());
            all[which].errors += mine.errors;
        });
    }
    for (auto &t : threads) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto &f : all) f.seconds = took;
    return all;
}

inline Figures poll(int port, const std::string &path, int clients, int seconds) {
    return poll(port, std::vector<std::string>{path}, clients, seconds).front();
}

// PUT /vx/v1/player/pl/{id}/play until it is answered 200, for up to 15 s (the
// player service starts on its first use). The number of tries, reported when
// more than one was needed; 0 with the last answer printed if none succeeded.
inline int playCuelist(httplib::Client &c, int id) {
    const auto until = Clock::now() + std::chrono::seconds(15);
    for (int tries = 1;; ++tries) {
        auto r = c.Put("/vx/v1/player/pl/" + std::to_string(id) + "/play");
        if (r && r->status == 200) {
            if (tries > 1) std::printf("note: play %d answered 200 only at try %d\n", id, tries);
            return tries;
        }
        if (Clock::now() > until) {
            std::fprintf(stderr, "play %d failed: %d %s\n", id, r ? r->status : -1, r ? r->body.c_str() : "");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Starts (`cue` non-empty) or stops the recorder's recording into `cue`.
inline bool grab(const std::string &cue) {
    vx::Error err;
    auto bus = vx::bus::Connection::session(err);
    if (!bus) return false;
    const std::string dump = "com.vomiraserver.Streamtap.Dump";
    if (!cue.empty()) return !bus->call("com.vomiraserver.Streamtap", "/", "grab", {vx::bus::Value::string(cue)}, nullptr, dump);
    return !bus->call("com.vomiraserver.Streamtap", "/", "stop", {}, nullptr, dump);
}

// The peer sends `count` packets of the known stream to the device, one every `interval_ms`.
inline std::string peerSendCommand(const char *roadPeer, int count, int intervalMs) {
    return std::string("sandbox-peer ") + roadPeer + " send 10.66.0.1 " + std::to_string(count) + " " +
           std::to_string(intervalMs);
}

// Records 20 packets of the known stream into `cue`.
inline bool record(const char *roadPeer, const std::string &cue) {
    if (!grab(cue)) return false;
    if (std::system(peerSendCommand(roadPeer, 20, 40).c_str()) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return grab("");
}

} // namespace vxbench
