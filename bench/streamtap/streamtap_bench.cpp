// Recorder figures, measured inside the device sandbox (peers in the peer namespace):
//  - capture: ArtDmx of 512 slots at a fixed rate for a whole window while a recording
//    runs: sent, recorded (counted in the cue file) and the kernel's UDP receive-queue
//    drops (RcvbufErrors of this namespace) over the whole window;
//  - the same with a flood of ArtPollReplies from made-up nodes beside it;
//  - the forwarding hop: latency of one ProxyFrame through the recorder against a
//    direct send (p50, p99);
//  - universes at 44 fps through the hop: loss and frames later than one period;
//  - the highest loss-free rate of short bursts (a ladder of rates);
//  - a flood of ArtTriggers (80,000 a second) against the service program on the
//    session bus: its resident size and the latency of get_status during the flood and
//    after it.
// The capture figures include the CPU time of the busiest engine thread (the
// listener), also per datagram, and the count of write calls (the cue file's) over the
// window; the recording syncs its take as it goes, as the service does.
//  - the file syncs a minute of recording costs: 1, 3 and 64 universes at 40 frames a
//    second, and one universe at one frame a second.
// Prints figures only.
//
// Options before the benchmark's own: --short (the bounded run CI makes: shorter
// windows, one run each), --runs=N (capture runs, default 3), --seconds=S (capture
// window, default 10), --trigger-seconds=S (trigger flood, default 10), --sync-seconds=S
// (each recording of the syncs a minute, default 60), --streamtap=PATH (the service
// program of the trigger flood, default the build's).

#include "Dump.h"
#include "support/udp_drops.h"

#include <corvid/ArtNetParser.h>
#include <corvid/delay.h>
#include <corvid/device_info.h>
#include <corvid/logger.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// Every heap allocation of the process is counted, to show that forwarding makes none.
std::atomic<long> allocations{0};

// Every file sync of the process is counted (the recorder's are the take's): the
// program's own definitions take the place of the C library's.
std::atomic<long> file_syncs{0};
extern "C" int fsync(int fd)
{
    file_syncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd)
{
    file_syncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;
const char* const device_ip = "10.66.0.1";
const char* const peer_ip = "10.66.0.2";

struct Options
{
    int runs = 3;
    int seconds = 10;
    int flood_seconds = 5;
    int hop_frames = 5000;
    int universe_seconds = 5;
    int trigger_seconds = 10;
    int sync_seconds = 60;
    std::string streamtap; // the service program; the build's unless given
} options;

std::int64_t now_ns()
{
    return corvid::Clock::now().time_since_epoch().count();
}

int bound_socket(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind failed");
    return fd;
}

// Runs f inside the sandbox's peer namespace (network namespaces are per thread).
template <class F>
void in_peer(F f)
{
    std::string pid;
    std::ifstream("/run/sandbox/peer.pid") >> pid;
    bool entered = false;
    std::thread t([&] {
        const int ns = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0)
            ::close(ns);
        if (entered)
            f();
    });
    t.join();
    if (!entered)
        throw std::runtime_error("no peer namespace: run inside tools/sandbox/sandbox");
}

// A socket in the peer namespace; it stays there for its whole life.
int peer_socket(int port)
{
    int fd = -1;
    in_peer([&] { fd = bound_socket("0.0.0.0", port); });
    return fd;
}

void send_to(int fd, const void* data, std::size_t size, const char* ip, int port)
{
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

bool receive(int fd, Bytes& out, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    out.resize(2048);
    const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n < 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
}

Bytes art_dmx(int universe, std::uint8_t sequence)
{
    Bytes b = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14, sequence, 0,
               static_cast<std::uint8_t>(universe & 0xFF), static_cast<std::uint8_t>(universe >> 8),
               0x02, 0x00};
    b.resize(530, sequence);
    return b;
}

// An ArtPollReply of a made-up node with one DMX output.
Bytes fake_reply(int n)
{
    Bytes b(239, 0);
    std::memcpy(b.data(), "Art-Net", 8);
    b[9] = 0x21;
    b[10] = 10;
    b[11] = static_cast<std::uint8_t>(n >> 16);
    b[12] = static_cast<std::uint8_t>(n >> 8);
    b[13] = static_cast<std::uint8_t>(n);
    b[14] = 0x36;
    b[15] = 0x19;
    b[18] = static_cast<std::uint8_t>((n >> 8) & 0x7F);
    b[19] = static_cast<std::uint8_t>((n >> 4) & 0x0F);
    b[24] = 0x34; // EstaMan, not the device's
    b[25] = 0x12;
    std::snprintf(reinterpret_cast<char*>(&b[26]), 18, "fake%d", n);
    b[173] = 1;    // NumPorts
    b[174] = 0x80; // DMX512 output
    b[190] = static_cast<std::uint8_t>(n & 0x0F);
    return b;
}

const Bytes poll_packet = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0x02, 0x10};

// The listener handles datagrams in order: once the answer to this poll is back, all
// datagrams sent before it have been handled.
bool sync(int fd)
{
    Bytes b;
    while (receive(fd, b, 0)) {
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        send_to(fd, poll_packet.data(), poll_packet.size(), device_ip, 6454);
        for (;;) {
            if (!receive(fd, b, 200))
                break;
            if (b.size() == 239 && b[9] == 0x21)
                return true;
        }
    }
    return false;
}

int count_artdmx(const std::string& path)
{
    ArtNetParser parser;
    int count = 0;
    parser.on_artdmx = [&](ArtDmx&) { ++count; };
    std::error_code ec;
    parser.parse(path.c_str(), ec);
    return count;
}

Dump& engine()
{
    static std::unique_ptr<Dump> dump;
    if (!dump) {
        dump.reset(new Dump(6454));
        const int probe = peer_socket(0);
        sync(probe);
        ::close(probe);
    }
    return *dump;
}

// Sends `count` datagrams from fd at `rate` per second, paced to absolute times.
template <class Make>
void paced_send(int fd, int rate, long count, Make make)
{
    const std::int64_t start = now_ns();
    for (long i = 0; i < count; ++i) {
        corvid::wait_until(corvid::Clock::time_point(
            corvid::Clock::duration(start + i * 1000000000LL / rate)));
        const Bytes& d = make(i);
        send_to(fd, d.data(), d.size(), device_ip, 6454);
    }
}

Bytes proxy_frame(const char* ip, int port, const Bytes& payload)
{
    Bytes f(24, 0);
    const std::uint32_t id = corvid::device::manufacturer_id();
    for (int i = 0; i < 4; ++i) {
        f[i] = static_cast<std::uint8_t>(id >> (8 * i));
        f[20 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(port) >> (8 * i));
    }
    std::memcpy(&f[4], ip, std::strlen(ip));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

double percentile(std::vector<std::int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

// ---------------------------------------------------------------------------------
// Trigger flood against the service program. It binds the Art-Net port itself, so this
// runs before any benchmark that makes the in-process engine.

long status_kb(qint64 pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return std::atol(line.c_str() + n);
    return -1;
}

struct Latencies
{
    std::vector<std::int64_t> ns;
    long rss_peak_kb = 0;
    int failed = 0;
};

// get_status every 50 ms while `go` holds: each call's latency and the resident size
// after it.
template <class Go>
Latencies status_calls(qint64 pid, Go go)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    Latencies l;
    while (go()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            "com.vomiraserver.Streamtap", "/", "com.vomiraserver.Streamtap.Dump", "get_status");
        const std::int64_t start = now_ns();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 60000);
        l.ns.push_back(now_ns() - start);
        if (reply.type() != QDBusMessage::ReplyMessage)
            ++l.failed;
        l.rss_peak_kb = std::max(l.rss_peak_kb, status_kb(pid, "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return l;
}

void print_latencies(const char* when, const Latencies& l)
{
    std::printf("  %s: %zu get_status calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed, "
                "RSS peak %ld kB\n",
                when, l.ns.size(), percentile(l.ns, 0.5) / 1000.0, percentile(l.ns, 0.99) / 1000.0,
                percentile(l.ns, 1.0) / 1000.0, l.failed, l.rss_peak_kb);
}

void BM_ArtTriggerFlood80kPerSecond(benchmark::State& state)
{
    const QString binary =
        options.streamtap.empty()
            ? QString::fromLocal8Bit(qgetenv("VOMIRA_BUILD")) + "/core/apps/input/streamtap/src/streamtap"
            : QString::fromStdString(options.streamtap);
    QProcess service;
    service.start(binary, {"6454"});
    if (!service.waitForStarted(10000)) {
        state.SkipWithError("the service program does not start");
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    for (int i = 0; i < 200 && !bus.interface()->isServiceRegistered("com.vomiraserver.Streamtap");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const qint64 pid = service.processId();
    const int seconds = options.trigger_seconds;
    for (auto _ : state) {
        const long rss_before = status_kb(pid, "VmRSS:");
        std::atomic<bool> flooding{true};
        long sent = 0;
        std::thread flood([&] {
            // 80 shortest ArtTriggers (the Data field is not read) every millisecond.
            const Bytes trigger = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x99,
                                   0, 14, 0, 0, 0xFF, 0xFF, 1, 5};
            const int fd = peer_socket(0);
            const std::int64_t start = now_ns();
            for (long ms = 0; now_ns() - start < seconds * 1000000000LL; ++ms) {
                corvid::wait_until(
                    corvid::Clock::time_point(corvid::Clock::duration(start + ms * 1000000LL)));
                for (int i = 0; i < 80; ++i, ++sent)
                    send_to(fd, trigger.data(), trigger.size(), device_ip, 6454);
            }
            ::close(fd);
            flooding = false;
        });
        const Latencies during = status_calls(pid, [&] { return flooding.load(); });
        flood.join();
        const std::int64_t after_end = now_ns() + 10000000000LL;
        const Latencies after = status_calls(pid, [&] { return now_ns() < after_end; });
        std::printf("  %ld ArtTriggers in %d s; RSS before %ld kB, 10 s after %ld kB\n", sent,
                    seconds, rss_before, status_kb(pid, "VmRSS:"));
        print_latencies("during the flood", during);
        print_latencies("10 s after it", after);
        state.counters["rss_growth_kb"] =
            static_cast<double>(std::max(during.rss_peak_kb, after.rss_peak_kb) - rss_before);
        state.counters["status_max_ms_during"] = percentile(during.ns, 1.0) / 1000.0;
    }
    service.terminate();
    service.waitForFinished(10000);
}
BENCHMARK(BM_ArtTriggerFlood80kPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

// One frame at a time, from the send on the device to its arrival at the peer; direct
// sends and sends through the recorder alternate, so both see the same machine.
void BM_ForwardingHop(benchmark::State& state)
{
    engine();
    const int rx = peer_socket(7000);
    const int direct = bound_socket(device_ip, 0);
    const int loop = bound_socket("127.0.0.1", 0);
    const Bytes payload = art_dmx(1, 7);
    const Bytes frame = proxy_frame(peer_ip, 7000, payload);
    std::vector<std::int64_t> through, plain;
    through.reserve(static_cast<std::size_t>(options.hop_frames));
    plain.reserve(static_cast<std::size_t>(options.hop_frames));
    int lost = 0;
    Bytes got(2048);
    const long allocations_before = allocations.load();
    for (auto _ : state) {
        for (int i = 0; i < options.hop_frames; ++i) {
            for (int via = 0; via < 2; ++via) {
                const std::int64_t start = now_ns();
                if (via)
                    send_to(loop, frame.data(), frame.size(), "127.0.0.1", 6454);
                else
                    send_to(direct, payload.data(), payload.size(), peer_ip, 7000);
                if (!receive(rx, got, 1000)) {
                    ++lost;
                    continue;
                }
                (via ? through : plain).push_back(now_ns() - start);
            }
        }
    }
    // This thread sends and receives without allocating; what is counted comes from the
    // recorder (its listener, and any other thread of it that runs meanwhile).
    const long allocated = allocations.load() - allocations_before;
    std::printf("  heap allocations while %zu frames went through the hop: %ld (process total "
                "%ld)\n",
                through.size(), allocated, allocations.load());
    state.counters["allocations"] = static_cast<double>(allocated);
    std::printf("  direct send:   p50 %.1f us, p99 %.1f us (%zu frames)\n", percentile(plain, 0.5),
                percentile(plain, 0.99), plain.size());
    std::printf("  through hop:   p50 %.1f us, p99 %.1f us (%zu frames), lost %d\n",
                percentile(through, 0.5), percentile(through, 0.99), through.size(), lost);
    std::printf("  hop adds:      p50 %.1f us, p99 %.1f us\n",
                percentile(through, 0.5) - percentile(plain, 0.5),
                percentile(through, 0.99) - percentile(plain, 0.99));
    state.counters["hop_p50_us"] = percentile(through, 0.5) - percentile(plain, 0.5);
    state.counters["hop_p99_us"] = percentile(through, 0.99) - percentile(plain, 0.99);
    state.counters["lost"] = lost;
    ::close(rx);
    ::close(direct);
    ::close(loop);
}
BENCHMARK(BM_ForwardingHop)->Iterations(1)->Unit(benchmark::kMillisecond);

// N universes at 44 fps sent as the player does (a burst of N ProxyFrames per period to
// the recorder); the peer notes each frame's arrival against its period's start. The
// direct variant sends the same bursts straight to the peer: the machine's baseline.
void universes_at_44fps(benchmark::State& state, bool through_recorder)
{
    engine();
    const int universes = static_cast<int>(state.range(0));
    const std::int64_t period = 1000000000LL / 44;
    const int periods = options.universe_seconds * 44;
    const int rx = peer_socket(7001);
    const int loop = bound_socket(through_recorder ? "127.0.0.1" : device_ip, 0);
    const std::size_t header = through_recorder ? 24 : 0;
    std::vector<Bytes> frames;
    for (int u = 0; u < universes; ++u)
        frames.push_back(through_recorder ? proxy_frame(peer_ip, 7001, art_dmx(u, 0))
                                          : art_dmx(u, 0));
    std::atomic<bool> receiving{true};
    long received = 0, late = 0;
    std::int64_t worst = 0;
    std::atomic<std::int64_t> start_shared{0};
    std::thread receiver([&] {
        std::vector<std::uint8_t> b(2048);
        pollfd p = {rx, POLLIN, 0};
        for (;;) {
            if (::poll(&p, 1, 50) <= 0) {
                if (!receiving)
                    break;
                continue;
            }
            const ssize_t n = ::recv(rx, b.data(), b.size(), 0);
            const std::int64_t at = now_ns();
            if (n < 530)
                continue;
            ++received;
            // Bytes 18..21 of the payload carry the period index.
            std::uint32_t index;
            std::memcpy(&index, &b[18], 4);
            const std::int64_t due = start_shared.load() + static_cast<std::int64_t>(index) * period;
            const std::int64_t lateness = at - due;
            worst = std::max(worst, lateness);
            if (lateness > period)
                ++late;
        }
    });
    const long dropped_before = testsupport::udpReceiveBufferDrops();
    for (auto _ : state) {
        const std::int64_t start = now_ns() + 10000000;
        start_shared = start;
        for (int k = 0; k < periods; ++k) {
            corvid::wait_until(corvid::Clock::time_point(corvid::Clock::duration(start + k * period)));
            const std::uint32_t index = static_cast<std::uint32_t>(k);
            for (Bytes& f : frames) {
                std::memcpy(&f[header + 18], &index, 4);
                if (through_recorder)
                    send_to(loop, f.data(), f.size(), "127.0.0.1", 6454);
                else
                    send_to(loop, f.data(), f.size(), peer_ip, 7001);
            }
        }
    }
    corvid::sleep_for(std::chrono::milliseconds(300));
    receiving = false;
    receiver.join();
    const long sent = static_cast<long>(universes) * periods;
    const long dropped = testsupport::udpReceiveBufferDrops() - dropped_before;
    std::printf("  %s %4d universes at 44 fps for %d s: sent %ld, arrived %ld, lost %ld (%.2f%%), "
                "later than one period %ld, worst %.2f ms, RcvbufErrors %+ld\n",
                through_recorder ? "hop:   " : "direct:", universes, options.universe_seconds,
                sent, received, sent - received,
                100.0 * static_cast<double>(sent - received) / static_cast<double>(sent), late,
                static_cast<double>(worst) / 1e6, dropped);
    state.counters["lost"] = static_cast<double>(sent - received);
    state.counters["late"] = static_cast<double>(late);
    ::close(rx);
    ::close(loop);
}
void BM_UniversesAt44Fps(benchmark::State& state) { universes_at_44fps(state, true); }
void BM_UniversesAt44FpsDirect(benchmark::State& state) { universes_at_44fps(state, false); }
BENCHMARK(BM_UniversesAt44FpsDirect)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniversesAt44Fps)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Capture
{
    long sent = 0;
    long recorded = 0;
    long dropped = 0;
    double busiest_cpu_s = 0; // CPU time of the busiest other thread over the window
    long write_calls = 0;     // write(2)-family calls of the process (the cue file's)
    long syncs = 0;           // file syncs while the take recorded
    double stop_ms = 0;       // the stop's time to its answer
};

// The process's count of write(2)-family calls so far ("syscw"; sends do not count).
long write_calls()
{
    std::ifstream in("/proc/self/io");
    std::string key;
    long value = 0;
    while (in >> key >> value)
        if (key == "syscw:")
            return value;
    return -1;
}

// CPU time in clock ticks of every thread of this process, by thread id.
std::vector<std::pair<long, long>> thread_ticks()
{
    std::vector<std::pair<long, long>> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        const long tid = std::atol(e->d_name);
        if (tid <= 0)
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = std::atol(f.c_str());
            if (i == 15)
                stime = std::atol(f.c_str());
        }
        out.push_back({tid, utime + stime});
    }
    ::closedir(d);
    return out;
}

// The largest CPU time (s) that one thread other than `except` used between two
// readings.
double busiest_thread_s(const std::vector<std::pair<long, long>>& before,
                        const std::vector<std::pair<long, long>>& after, long except)
{
    long best = 0;
    for (const auto& a : after) {
        if (a.first == except)
            continue;
        long start = 0;
        for (const auto& b : before)
            if (b.first == a.first)
                start = b.second;
        best = std::max(best, a.second - start);
    }
    return static_cast<double>(best) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One recording over the whole window while the peer sends ArtDmx at `rate`, of
// `universes` universes in turn; with `flood` > 0, a second peer sends that many made-up
// ArtPollReplies per second.
Capture capture(int rate, int seconds, int flood, int universes = 16)
{
    Dump& dump = engine();
    const int peer = peer_socket(0);
    const std::string path = "/tmp/bench-capture.cue";
    std::vector<Bytes> frames;
    for (int u = 0; u < universes; ++u)
        frames.push_back(art_dmx(u, static_cast<std::uint8_t>(u)));
    Capture c;
    c.sent = static_cast<long>(rate) * seconds;
    const long dropped_before = testsupport::udpReceiveBufferDrops();
    const auto ticks_before = thread_ticks();
    const long writes_before = write_calls();
    dump.grab(QString::fromStdString(path));
    const long syncs_before = file_syncs.load();
    std::thread flooder;
    std::atomic<bool> flooding{flood > 0};
    if (flood > 0) {
        flooder = std::thread([&] {
            const int fd = peer_socket(0);
            Bytes reply;
            const std::int64_t start = now_ns();
            for (long i = 0; flooding; ++i) {
                corvid::wait_until(corvid::Clock::time_point(
                    corvid::Clock::duration(start + i * 1000000000LL / flood)));
                reply = fake_reply(static_cast<int>(i));
                send_to(fd, reply.data(), reply.size(), device_ip, 6454);
            }
            ::close(fd);
        });
    }
    paced_send(peer, rate, c.sent, [&](long i) -> const Bytes& { return frames[i % universes]; });
    flooding = false;
    if (flooder.joinable())
        flooder.join();
    sync(peer);
    c.syncs = file_syncs.load() - syncs_before;
    const std::int64_t stop_start = now_ns();
    dump.stop();
    c.stop_ms = static_cast<double>(now_ns() - stop_start) / 1e6;
    c.write_calls = write_calls() - writes_before;
    c.busiest_cpu_s = busiest_thread_s(ticks_before, thread_ticks(),
                                       static_cast<long>(::syscall(SYS_gettid)));
    c.dropped = testsupport::udpReceiveBufferDrops() - dropped_before;
    c.recorded = count_artdmx(path);
    ::unlink(path.c_str());
    ::close(peer);
    return c;
}

void report_capture(benchmark::State& state, int rate, int flood)
{
    long worst_lost = 0;
    long total_dropped = 0;
    double listener_us = 0;
    const int runs = flood > 0 ? 1 : options.runs;
    const int seconds = flood > 0 ? options.flood_seconds : options.seconds;
    for (auto _ : state) {
        for (int run = 0; run < runs; ++run) {
            const Capture c = capture(rate, seconds, flood);
            std::printf("  run %d: %d ArtDmx/s for %d s%s: sent %ld, recorded %ld, lost %ld "
                        "(%.2f%%), RcvbufErrors %+ld, listener CPU %.2f s (%.0f%% of the window, "
                        "%.2f us a datagram), %ld write calls, %ld file syncs while recording, "
                        "stop answered in %.1f ms\n",
                        run + 1, rate, seconds,
                        flood > 0 ? (", " + std::to_string(flood) + " fake replies/s").c_str() : "",
                        c.sent, c.recorded, c.sent - c.recorded,
                        100.0 * static_cast<double>(c.sent - c.recorded) / static_cast<double>(c.sent),
                        c.dropped, c.busiest_cpu_s, 100.0 * c.busiest_cpu_s / seconds,
                        1e6 * c.busiest_cpu_s / static_cast<double>(c.sent), c.write_calls,
                        c.syncs, c.stop_ms);
            worst_lost = std::max(worst_lost, c.sent - c.recorded);
            total_dropped += c.dropped;
            listener_us += 1e6 * c.busiest_cpu_s / static_cast<double>(c.sent);
        }
    }
    state.counters["worst_lost"] = static_cast<double>(worst_lost);
    state.counters["rcvbuf_errors"] = static_cast<double>(total_dropped);
    state.counters["listener_us_per_datagram"] = listener_us / runs;
}

void BM_Capture40kArtDmxPerSecond(benchmark::State& state) { report_capture(state, 40000, 0); }
BENCHMARK(BM_Capture40kArtDmxPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CaptureBesideReplyFlood(benchmark::State& state)
{
    engine().start_polling_artnet_nodes();
    report_capture(state, 1000, 5000);
}
BENCHMARK(BM_CaptureBesideReplyFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the syncer's card writes cost: the take's file syncs while it records, as a
// rate a minute (the start's and the end's come on top, once a take).
void BM_CaptureSyncsAMinute(benchmark::State& state)
{
    struct Show
    {
        const char* what;
        int universes;
        int fps;
    };
    const Show shows[] = {{"1 universe at 40 fps", 1, 40},
                          {"3 universes at 40 fps", 3, 40},
                          {"64 universes at 40 fps", 64, 40},
                          {"1 universe at 1 fps", 1, 1}};
    for (auto _ : state) {
        for (const Show& show : shows) {
            const int seconds = options.sync_seconds;
            const Capture c = capture(show.universes * show.fps, seconds, 0, show.universes);
            const double a_minute = 60.0 * static_cast<double>(c.syncs) / seconds;
            std::printf("  %-24s %ld packets recorded in %d s: %ld file syncs, %.0f a minute, "
                        "stop answered in %.1f ms\n",
                        show.what, c.recorded, seconds, c.syncs, a_minute, c.stop_ms);
            state.counters[std::string("syncs_a_minute_") + std::to_string(show.universes) + "u_" +
                           std::to_string(show.fps) + "fps"] = a_minute;
        }
    }
}
BENCHMARK(BM_CaptureSyncsAMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends for a quarter second at the given rate and answers how many datagrams the cue
// file holds.
int record_at(Dump& dump, int peer, int rate, int& sent)
{
    const std::string path = "/tmp/bench-rate.cue";
    dump.grab(QString::fromStdString(path));
    sent = rate / 4;
    std::vector<Bytes> frames;
    for (int u = 0; u < 4; ++u)
        frames.push_back(art_dmx(u, static_cast<std::uint8_t>(u)));
    paced_send(peer, rate, sent, [&](long i) -> const Bytes& { return frames[i % 4]; });
    sync(peer);
    dump.stop();
    const int recorded = count_artdmx(path);
    ::unlink(path.c_str());
    return recorded;
}

void BM_HighestLosslessBurstRate(benchmark::State& state)
{
    Dump& dump = engine();
    const int peer = peer_socket(0);
    int best = 0;
    int first_lossy = 0;
    for (auto _ : state) {
        for (int rate = 1000; rate <= 256000; rate *= 2) {
            int sent = 0;
            const int recorded = record_at(dump, peer, rate, sent);
            std::printf("  rate %7d/s: sent %6d, recorded %6d, lost %6d\n", rate, sent, recorded,
                        sent - recorded);
            if (recorded == sent) {
                best = rate;
            } else {
                first_lossy = rate;
                break;
            }
        }
    }
    state.counters["lossless_rate_per_s"] = best;
    state.counters["first_lossy_rate_per_s"] = first_lossy;
    ::close(peer);
}
BENCHMARK(BM_HighestLosslessBurstRate)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short") {
            options.runs = 1;
            options.seconds = 2;
            options.flood_seconds = 2;
            options.hop_frames = 1000;
            options.universe_seconds = 1;
            options.trigger_seconds = 2;
            options.sync_seconds = 3;
        } else if (a.compare(0, 7, "--runs=") == 0) {
            options.runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.compare(0, 12, "--streamtap=") == 0) {
            options.streamtap = a.substr(12);
        } else if (a.compare(0, 18, "--trigger-seconds=") == 0) {
            options.trigger_seconds = std::max(1, std::atoi(a.c_str() + 18));
        } else if (a.compare(0, 15, "--sync-seconds=") == 0) {
            options.sync_seconds = std::max(1, std::atoi(a.c_str() + 15));
        } else if (a.compare(0, 10, "--seconds=") == 0) {
            options.seconds = std::max(1, std::atoi(a.c_str() + 10));
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Errors and warnings only: the recorder's level-3 lines would bury the figures.
    corvid::Logger::instance().setLevel(0);
    // For the bus calls of the trigger flood.
    static int app_argc = 1;
    static char app_name[] = "streamtap_bench";
    static char* app_argv[] = {app_name, nullptr};
    static QCoreApplication app(app_argc, app_argv);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
