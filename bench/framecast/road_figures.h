#pragma once

// The numbered show of the timing benchmarks and its figures at the peer: one
// universe of 512 slots every 40 ms, frame k carrying k in its first three slots;
// a receiver in the peer namespace that takes the kernel's receive time of every
// frame (SO_TIMESTAMPNS); a minimal sender of the same show (clock_nanosleep to
// absolute times, one sendto per frame) as the baseline of the same window.

#include "figures.h"
#include "road_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace fcbench {

using fctest::Bytes;

constexpr std::int64_t road_period_ns = 40 * fctest::ms;
constexpr int road_slot_count = 512;
inline const char* const road_peer_ip = "10.66.0.2";

// The ArtDmx of frame k: its number in the first three slots, the rest a pattern.
inline Bytes frame_packet(int k)
{
    Bytes values(road_slot_count, static_cast<std::uint8_t>(k));
    values[0] = static_cast<std::uint8_t>(k >> 16);
    values[1] = static_cast<std::uint8_t>(k >> 8);
    values[2] = static_cast<std::uint8_t>(k);
    return fctest::dmx(0, values);
}

inline int frame_number(const std::uint8_t* d, ssize_t n)
{
    if (n != 18 + road_slot_count || std::memcmp(d, "Art-Net\0", 8) != 0 || d[8] != 0x00 || d[9] != 0x50)
        return -1;
    return (d[18] << 16) | (d[19] << 8) | d[20];
}

// The cue file of `frames` numbered frames 40 ms apart.
inline Bytes numbered_cue(int frames)
{
    Bytes cue;
    for (int k = 0; k < frames; ++k) {
        if (k) {
            const Bytes t = fctest::timing_ns(road_period_ns);
            cue.insert(cue.end(), t.begin(), t.end());
        }
        const Bytes p = frame_packet(k);
        cue.insert(cue.end(), p.begin(), p.end());
    }
    return cue;
}

// The peer side: receives up to `count` frames on `port`, ends after `timeout_ms`
// without one, and writes "k receive_ns" lines to `path`.
inline int receive(const char* path, int count, int timeout_ms, int port = 6454)
{
    const int fd = fctest::artnet_peer_socket(port);
    if (fd < 0)
        return 2;
    const int on = 1, big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::printf("ready\n");
    std::fflush(stdout);
    std::map<int, std::int64_t> got;
    std::uint8_t buf[2048];
    char control[256];
    while (static_cast<int>(got.size()) < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            break;
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        const int k = frame_number(buf, n);
        if (k < 0)
            continue;   // the recorder's polls and anything else
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                got.emplace(k, static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
            }
    }
    FILE* f = std::fopen(path, "w");
    if (!f)
        return 3;
    for (const auto& e : got)
        std::fprintf(f, "%d %" PRId64 "\n", e.first, e.second);
    std::fclose(f);
    return 0;
}

struct Child
{
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts argv; with `capture` its standard output comes back through a pipe.
inline Child spawn(const std::vector<std::string>& argv, bool capture = true)
{
    int pipe_fd[2] = {-1, -1};
    if (capture && ::pipe(pipe_fd) != 0)
        std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) {
        posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipe_fd[0]);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (capture) {
        ::close(pipe_fd[1]);
        c.out = ::fdopen(pipe_fd[0], "r");
    }
    return c;
}

inline int finish(Child& c)
{
    int status = 0;
    if (c.pid > 0)
        ::waitpid(c.pid, &status, 0);
    if (c.out)
        std::fclose(c.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Figures
{
    std::size_t received = 0;
    double median_us = 0, p99_us = 0, max_us = 0, drift_us = 0;
};

// Deviation of every frame from the schedule (its origin the earliest fit, so no
// frame is early) and the drift: mean deviation of the last second minus the first.
inline Figures figures_of(const std::string& path)
{
    std::map<int, std::int64_t> at;
    std::ifstream in(path);
    int k;
    std::int64_t t;
    while (in >> k >> t)
        at[k] = t;
    Figures f;
    f.received = at.size();
    if (at.empty())
        return f;
    std::int64_t origin = at.begin()->second - at.begin()->first * road_period_ns;
    for (const auto& e : at)
        origin = std::min(origin, e.second - e.first * road_period_ns);
    std::vector<std::int64_t> dev;
    for (const auto& e : at)
        dev.push_back(e.second - (origin + e.first * road_period_ns));
    const std::size_t second = std::min<std::size_t>(dev.size(), 25);
    double head = 0, tail = 0;
    for (std::size_t i = 0; i < second; ++i) {
        head += static_cast<double>(dev[i]);
        tail += static_cast<double>(dev[dev.size() - 1 - i]);
    }
    f.median_us = percentile(dev, 0.5) / 1e3;
    f.p99_us = percentile(dev, 0.99) / 1e3;
    f.max_us = percentile(dev, 1.0) / 1e3;
    f.drift_us = (tail - head) / static_cast<double>(second) / 1e3;
    return f;
}

// Starts `self receive FILE FRAMES TIMEOUT_MS PORT` in the peer namespace and waits until it listens.
inline Child start_receiver(const std::string& self, const std::string& file, int frames, int port = 6454,
                            int timeout_ms = 5000)
{
    Child c = spawn({"sandbox-peer", self, "receive", file, std::to_string(frames), std::to_string(timeout_ms),
                     std::to_string(port)});
    char line[32] = {};
    if (!c.out || !std::fgets(line, sizeof line, c.out) || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "the receiver did not start\n");
        std::exit(1);
    }
    return c;
}

// The baseline: the same show straight to the peer's `port`.
inline void play_minimal(int frames, int port = 6454)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, road_peer_ip, &to.sin_addr);
    std::vector<Bytes> packets;
    for (int k = 0; k < frames; ++k)
        packets.push_back(frame_packet(k));
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const std::int64_t start = static_cast<std::int64_t>(t0.tv_sec) * 1000000000 + t0.tv_nsec + 10 * fctest::ms;
    for (int k = 0; k < frames; ++k) {
        const std::int64_t due = start + k * road_period_ns;
        timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        const Bytes& p = packets[static_cast<std::size_t>(k)];
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

inline void print(const char* who, int run, int frames, const Figures& f)
{
    std::printf("%-8s run %d: received %zu/%d  deviation median %.1f us  p99 %.1f us  max %.1f us  drift %.1f us\n",
                who, run, f.received, frames, f.median_us, f.p99_us, f.max_us, f.drift_us);
}

inline void print_ratio(int run, const Figures& p, const Figures& m)
{
    std::printf("ratio    run %d: p99 %.2f (player - minimal %.1f us)  median %.2f  max %.2f\n", run,
                m.p99_us > 0 ? p.p99_us / m.p99_us : 0.0, p.p99_us - m.p99_us,
                m.median_us > 0 ? p.median_us / m.median_us : 0.0, m.max_us > 0 ? p.max_us / m.max_us : 0.0);
}

} // namespace fcbench
