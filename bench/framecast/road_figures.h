#pragma once

// The numbered show of the timing benchmarks and its figures at the peer: one
// universe of 512 slots every 40 ms, frame k carrying k in its first three slots;
// a receiver in the peer namespace that takes the kernel's receive time of every
// frame (SO_TIMESTAMPNS); a minimal sender of the same show (clock_nanosleep to
// absolute times, one sendto per frame) as the baseline of the same window.

#include "figures.h"
#include "road_stream.h"
#include "support/timestamped_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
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

// The wide show: `wide_universes` universes of 512 slots a frame at 44 fps, slot
// 0..2 of every universe carrying the frame's number.
constexpr int wide_universes = 512;
constexpr int wide_fps = 44;
constexpr std::int64_t wide_period_ns = 1000000000 / wide_fps;

inline Bytes wide_packet(int k, int universe)
{
    Bytes values(road_slot_count, static_cast<std::uint8_t>(universe));
    values[0] = static_cast<std::uint8_t>(k >> 16);
    values[1] = static_cast<std::uint8_t>(k >> 8);
    values[2] = static_cast<std::uint8_t>(k);
    return fctest::dmx(universe, values);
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
// without one, and writes "k receive_ns" lines to `path`. With `wide`, `count` is
// of datagrams (every universe of a frame) and the lines are "k universe receive_ns".
inline int receive(const char* path, int count, int timeout_ms, int port = 6454, bool wide = false)
{
    const int fd = fctest::artnet_peer_socket(port);
    if (fd < 0)
        return 2;
    const int on = 1, big = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::printf("ready\n");
    std::fflush(stdout);
    std::map<int, std::int64_t> got;   // by frame
    struct Got { int k, u; std::int64_t at; };
    std::vector<Got> all;              // wide: every datagram
    std::uint8_t buf[2048];
    while (static_cast<int>(wide ? all.size() : got.size()) < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            break;
        std::int64_t at;
        const ssize_t n = testsupport::receiveStamped(fd, buf, sizeof buf, at);
        const int k = frame_number(buf, n);
        if (k < 0 || at < 0)   // the recorder's polls and anything else
            continue;
        if (wide)
            all.push_back({k, buf[14] | (buf[15] & 0x7f) << 8, at});
        else
            got.emplace(k, at);
    }
    FILE* f = std::fopen(path, "w");
    if (!f)
        return 3;
    for (const auto& e : got)
        std::fprintf(f, "%d %" PRId64 "\n", e.first, e.second);
    for (const Got& g : all)
        std::fprintf(f, "%d %d %" PRId64 "\n", g.k, g.u, g.at);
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

// Starts `self MODE FILE COUNT TIMEOUT_MS PORT` in the peer namespace (MODE
// receive or receive-wide) and waits until it listens.
inline Child start_receiver(const std::string& self, const std::string& file, int count, int port = 6454,
                            int timeout_ms = 5000, const char* mode = "receive")
{
    Child c = spawn({"sandbox-peer", self, mode, file, std::to_string(count), std::to_string(timeout_ms),
                     std::to_string(port)});
    char line[32] = {};
    if (!c.out || !std::fgets(line, sizeof line, c.out) || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "the receiver did not start\n");
        std::exit(1);
    }
    return c;
}

// The baseline: the same show straight to the peer's `port`; with `wide`, the wide
// show, every universe of a frame sent at once.
inline void play_minimal(int frames, int port = 6454, bool wide = false)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, road_peer_ip, &to.sin_addr);
    std::vector<Bytes> packets;   // wide: the universes of a frame, renumbered for each
    for (int i = 0; i < (wide ? wide_universes : frames); ++i)
        packets.push_back(wide ? wide_packet(0, i) : frame_packet(i));
    const std::int64_t period = wide ? wide_period_ns : road_period_ns;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const std::int64_t start = static_cast<std::int64_t>(t0.tv_sec) * 1000000000 + t0.tv_nsec + 10 * fctest::ms;
    for (int k = 0; k < frames; ++k) {
        const std::int64_t due = start + k * period;
        timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        if (!wide) {
            const Bytes& p = packets[static_cast<std::size_t>(k)];
            ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            continue;
        }
        for (Bytes& p : packets) {
            p[18] = static_cast<std::uint8_t>(k >> 16);
            p[19] = static_cast<std::uint8_t>(k >> 8);
            p[20] = static_cast<std::uint8_t>(k);
            ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    ::close(fd);
}

// The load average, before and after every figure: the machine is shared.
inline void print_loadavg(const char* when)
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    std::printf("load average %s: %s %s %s\n", when, a.c_str(), b.c_str(), c.c_str());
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


// The cue file of `frames` wide frames, as recorded: no gap between the universes
// of a frame, one period after its last.
inline Bytes wide_cue(int frames)
{
    Bytes cue;
    for (int k = 0; k < frames; ++k)
        for (int u = 0; u < wide_universes; ++u) {
            if (k || u) {
                const Bytes t = fctest::timing_ns(u ? 0 : static_cast<std::uint64_t>(wide_period_ns));
                cue.insert(cue.end(), t.begin(), t.end());
            }
            const Bytes p = wide_packet(k, u);
            cue.insert(cue.end(), p.begin(), p.end());
        }
    return cue;
}

// Every wide frame's lateness in frame periods: the arrival of its last universe
// against its schedule, whose origin is the earliest fit of the frames from 10 on
// (the steady state: none of those is early), the first frames included.
struct Lateness
{
    int frames = 0;           // frames with every universe received
    int partial = 0;          // frames with some universe missing
    std::vector<double> late; // per frame number, periods; -1 for a frame not whole
    double first_after_call = 0; // frame 0 after the play call returned, periods
    double spread = 0;           // frame 0: last universe after its first, periods
};

inline Lateness lateness_of(const std::string& path, int frames, std::int64_t call_ns)
{
    std::vector<int> count(static_cast<std::size_t>(frames), 0);
    std::vector<std::int64_t> last(static_cast<std::size_t>(frames), 0), first(static_cast<std::size_t>(frames), 0);
    std::ifstream in(path);
    int k, u;
    std::int64_t t;
    while (in >> k >> u >> t) {
        if (k < 0 || k >= frames)
            continue;
        const std::size_t i = static_cast<std::size_t>(k);
        if (!count[i]++ || t < first[i])
            first[i] = t;
        last[i] = std::max(last[i], t);
    }
    Lateness l;
    std::int64_t origin = INT64_MAX;
    for (int i = 10; i < frames; ++i)
        if (count[static_cast<std::size_t>(i)] == wide_universes)
            origin = std::min(origin, last[static_cast<std::size_t>(i)] - i * wide_period_ns);
    for (int i = 0; i < frames; ++i) {
        const std::size_t j = static_cast<std::size_t>(i);
        if (count[j] == wide_universes) {
            ++l.frames;
            l.late.push_back(origin == INT64_MAX ? 0
                             : static_cast<double>(last[j] - origin - i * wide_period_ns) / wide_period_ns);
        } else {
            if (count[j])
                ++l.partial;
            l.late.push_back(-1);
        }
    }
    if (count[0]) {
        l.first_after_call = static_cast<double>(last[0] - call_ns) / wide_period_ns;
        l.spread = static_cast<double>(last[0] - first[0]) / wide_period_ns;
    }
    return l;
}

inline void print_lateness(const char* who, int run, int frames, const Lateness& l)
{
    std::vector<double> steady;
    double head = 0;
    int over = 0, last_over = -1;
    for (std::size_t i = 0; i < l.late.size(); ++i) {
        if (l.late[i] < 0)
            continue;
        if (l.late[i] > 1) {
            ++over;
            last_over = static_cast<int>(i);
        }
        if (i < 10)
            head = std::max(head, l.late[i]);
        else
            steady.push_back(l.late[i]);
    }
    std::sort(steady.begin(), steady.end());
    auto q = [&](double p) { return steady.empty() ? 0.0 : steady[static_cast<std::size_t>(p * (steady.size() - 1))]; };
    std::printf("%-8s run %d: whole frames %d/%d (%d partial)  lateness in periods: frame 0 %.2f  frames 1-9 max "
                "%.2f  from 10: p50 %.2f p99 %.2f max %.2f  frames over 1 period %d (last %d)\n",
                who, run, l.frames, frames, l.partial, l.late.empty() ? -1.0 : l.late[0], head, q(0.5), q(0.99),
                q(1.0), over, last_over);
    std::printf("%-8s        frame 0 whole %.2f periods after the play call returned, its universes over %.2f "
                "periods; frames 0-9:", "", l.first_after_call, l.spread);
    for (std::size_t i = 0; i < 10 && i < l.late.size(); ++i)
        std::printf(" %.2f", l.late[i]);
    std::printf("\n");
}

} // namespace fcbench
