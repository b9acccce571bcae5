// Timing through the real path, run inside the device sandbox: the player engine
// (render thread, UDP socket) sends one universe of 512 slots every 40 ms as
// ProxyFrames to the real recorder, which forwards them to the peer namespace; a
// receiver there takes the kernel's receive time of every frame (SO_TIMESTAMPNS).
// In the same window a minimal sender plays the same show straight to the peer
// (clock_nanosleep to absolute times, one sendto per frame), so that the player's
// figures read as a ratio to what this machine allows.
//
//   framecast_road_bench [SECONDS [RUNS]]          (default 60 s, 3 runs)
//   framecast_road_bench receive FILE COUNT TIMEOUT_MS   (the peer side)
//
// Per run and sender: frames received, per-frame deviation from the schedule
// (median, p99, max; the schedule's origin is the earliest fit, so no frame is
// early), and the drift: mean deviation of the last second minus the first.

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

using namespace fctest;
using fcbench::percentile;

namespace {

constexpr std::int64_t period_ns = 40 * ms;
constexpr int slot_count = 512;
const char* const peer_ip = "10.66.0.2";

// The ArtDmx of frame k: its number in the first three slots, the rest a pattern.
Bytes frame_packet(int k)
{
    Bytes values(slot_count, static_cast<std::uint8_t>(k));
    values[0] = static_cast<std::uint8_t>(k >> 16);
    values[1] = static_cast<std::uint8_t>(k >> 8);
    values[2] = static_cast<std::uint8_t>(k);
    return dmx(0, values);
}

int frame_number(const std::uint8_t* d, ssize_t n)
{
    if (n != 18 + slot_count || std::memcmp(d, "Art-Net\0", 8) != 0 || d[8] != 0x00 || d[9] != 0x50)
        return -1;
    return (d[18] << 16) | (d[19] << 8) | d[20];
}

// ---- the peer side -----------------------------------------------------------------

int receive(const char* path, int count, int timeout_ms)
{
    const int fd = artnet_peer_socket();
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

// ---- the device side ---------------------------------------------------------------

struct Child
{
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts argv; with `capture` its standard output comes back through a pipe.
Child spawn(const std::vector<std::string>& argv, bool capture = true)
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

int finish(Child& c)
{
    int status = 0;
    if (c.pid > 0)
        ::waitpid(c.pid, &status, 0);
    if (c.out)
        std::fclose(c.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_bound(int port)
{
    std::ifstream in("/proc/net/udp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::string line;
    while (std::getline(in, line))
        if (line.find(hex) != std::string::npos && line.find(hex) < 20)
            return true;
    return false;
}

struct Figures
{
    std::size_t received = 0;
    double median_us = 0, p99_us = 0, max_us = 0, drift_us = 0;
};

Figures figures_of(const std::string& path)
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
    std::int64_t origin = at.begin()->second - at.begin()->first * period_ns;
    for (const auto& e : at)
        origin = std::min(origin, e.second - e.first * period_ns);
    std::vector<std::int64_t> dev;
    for (const auto& e : at)
        dev.push_back(e.second - (origin + e.first * period_ns));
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

// Starts the receiver in the peer namespace and waits until it listens.
Child start_receiver(const std::string& self, const std::string& file, int frames)
{
    Child c = spawn({"sandbox-peer", self, "receive", file, std::to_string(frames), "5000"});
    char line[32] = {};
    if (!c.out || !std::fgets(line, sizeof line, c.out) || std::strncmp(line, "ready", 5) != 0) {
        std::fprintf(stderr, "road_bench: the receiver did not start\n");
        std::exit(1);
    }
    return c;
}

void play_through_recorder(int frames)
{
    DataDir dir;
    Bytes cue;
    for (int k = 0; k < frames; ++k) {
        if (k) {
            const Bytes t = timing_ns(period_ns);
            cue.insert(cue.end(), t.begin(), t.end());
        }
        const Bytes p = frame_packet(k);
        cue.insert(cue.end(), p.begin(), p.end());
    }
    dir.write("effects/show", cue);
    dir.write_text("playlists/playlists.json", "[" + playlist_record(1) + "]");
    dir.write_text("playlists/1.json",
                   "[" + effect_record("effects/show", -1, std::string("[\"*:") + peer_ip + ":6454\"]") + "]");
    Repeater rep;   // the product's clock and UDP socket
    rep.set_root_dir(dir.path());
    rep.set_playlist_desc_path("playlists/playlists.json");
    if (!rep.play_playlist(1)) {
        std::fprintf(stderr, "road_bench: play_playlist failed\n");
        std::exit(1);
    }
    wait_for([&] { return rep.find_playlist(1)->stopped != 0; },
             std::chrono::milliseconds(static_cast<std::int64_t>(frames) * 80 + 10000));
    rep.stop();
}

void play_minimal(int frames)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6454);
    inet_pton(AF_INET, peer_ip, &to.sin_addr);
    std::vector<Bytes> packets;
    for (int k = 0; k < frames; ++k)
        packets.push_back(frame_packet(k));
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const std::int64_t start = static_cast<std::int64_t>(t0.tv_sec) * 1000000000 + t0.tv_nsec + 10 * ms;
    for (int k = 0; k < frames; ++k) {
        const std::int64_t due = start + k * period_ns;
        timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        const Bytes& p = packets[static_cast<std::size_t>(k)];
        ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

void print(const char* who, int run, int frames, const Figures& f)
{
    std::printf("%-8s run %d: received %zu/%d  deviation median %.1f us  p99 %.1f us  max %.1f us  drift %.1f us\n",
                who, run, f.received, frames, f.median_us, f.p99_us, f.max_us, f.drift_us);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::string(argv[1]) == "receive")
        return receive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds < 1 || runs < 1) {
        std::fprintf(stderr, "usage: framecast_road_bench [SECONDS [RUNS]]\n");
        return 2;
    }
    if (!getenv("SANDBOX_DIR")) {
        std::fprintf(stderr, "road_bench: runs only inside the device sandbox\n");
        return 2;
    }
    quiet_logger();
    const int frames = seconds * 25;
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return 2;

    // The real recorder: it owns 6454 and forwards the player's frames.
    Child recorder = spawn({FRAMECAST_ROAD_STREAMTAP, "6454"}, false);
    for (int i = 0; i < 500 && !port_bound(6454); ++i)
        ::usleep(10000);
    if (!port_bound(6454)) {
        std::fprintf(stderr, "road_bench: the recorder does not listen on 6454\n");
        return 1;
    }

    std::printf("one universe of %d slots every 40 ms, %d s per run, %d run(s); figures at the peer's kernel "
                "receive time\n", slot_count, seconds, runs);
    std::vector<Figures> player, minimal;
    for (int run = 1; run <= runs; ++run) {
        Child r = start_receiver(exe, "/tmp/road-player.txt", frames);
        play_through_recorder(frames);
        finish(r);
        player.push_back(figures_of("/tmp/road-player.txt"));
        print("player", run, frames, player.back());

        r = start_receiver(exe, "/tmp/road-minimal.txt", frames);
        play_minimal(frames);
        finish(r);
        minimal.push_back(figures_of("/tmp/road-minimal.txt"));
        print("minimal", run, frames, minimal.back());
    }
    for (int run = 0; run < runs; ++run) {
        const Figures& p = player[static_cast<std::size_t>(run)];
        const Figures& m = minimal[static_cast<std::size_t>(run)];
        std::printf("ratio    run %d: p99 %.2f (player - minimal %.1f us)  median %.2f  max %.2f\n", run + 1,
                    m.p99_us > 0 ? p.p99_us / m.p99_us : 0.0, p.p99_us - m.p99_us,
                    m.median_us > 0 ? p.median_us / m.median_us : 0.0, m.max_us > 0 ? p.max_us / m.max_us : 0.0);
    }
    ::kill(recorder.pid, SIGTERM);
    finish(recorder);
    return 0;
}
