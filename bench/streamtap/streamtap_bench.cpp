// Recorder figures, measured inside the device sandbox:
//  - the highest ArtDmx rate recorded with no datagram lost (sent from the peer
//    namespace, counted in the cue file);
//  - the latency that forwarding a ProxyFrame adds over a direct send.
// Prints figures only.

#include "Dump.h"

#include <corvid/ArtNetParser.h>
#include <corvid/delay.h>
#include <corvid/device_info.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
const char* const device_ip = "10.66.0.1";
const char* const peer_ip = "10.66.0.2";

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

// A socket in the sandbox's peer namespace (network namespaces are per thread).
int peer_socket(int port)
{
    std::string pid;
    std::ifstream("/run/sandbox/peer.pid") >> pid;
    int fd = -1;
    std::thread([&] {
        const int ns = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
            fd = bound_socket("0.0.0.0", port);
        if (ns >= 0)
            ::close(ns);
    }).join();
    if (fd < 0)
        throw std::runtime_error("no peer namespace: run inside tools/sandbox/sandbox");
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
               static_cast<std::uint8_t>(universe), 0, 0x02, 0x00};
    b.resize(530, sequence);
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
        if (receive(fd, b, 200) && b.size() == 239)
            return true;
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

// Sends for a quarter second at the given rate and answers how many datagrams the cue
// file holds.
int record_at(Dump& dump, int peer, int rate, int& sent)
{
    const std::string path = "/tmp/bench-rate.cue";
    dump.grab(QString::fromStdString(path));
    const std::int64_t period = 1000000000LL / rate;
    sent = rate / 4;
    auto due = corvid::Clock::now();
    for (int i = 0; i < sent; ++i) {
        const Bytes d = art_dmx(i % 4, static_cast<std::uint8_t>(i));
        corvid::wait_until(due);
        send_to(peer, d.data(), d.size(), device_ip, 6454);
        due += corvid::Clock::duration(period);
    }
    sync(peer);
    dump.stop();
    const int recorded = count_artdmx(path);
    ::unlink(path.c_str());
    return recorded;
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

void BM_HighestLosslessArtDmxRate(benchmark::State& state)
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
BENCHMARK(BM_HighestLosslessArtDmxRate)->Iterations(1)->Unit(benchmark::kMillisecond);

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

// One frame at a time: from the send on the device to its arrival at the peer.
void latency(benchmark::State& state, bool through_recorder)
{
    engine();
    const int rx = peer_socket(7000);
    const int tx = bound_socket(through_recorder ? "127.0.0.1" : device_ip, 0);
    const Bytes payload = art_dmx(1, 7);
    const Bytes frame = proxy_frame(peer_ip, 7000, payload);
    Bytes got;
    int lost = 0;
    for (auto _ : state) {
        const auto start = corvid::Clock::now();
        if (through_recorder)
            send_to(tx, frame.data(), frame.size(), "127.0.0.1", 6454);
        else
            send_to(tx, payload.data(), payload.size(), peer_ip, 7000);
        if (!receive(rx, got, 1000))
            ++lost;
        const auto end = corvid::Clock::now();
        state.SetIterationTime(static_cast<double>((end - start).count()) / 1e9);
    }
    state.counters["lost"] = lost;
    ::close(rx);
    ::close(tx);
}

void BM_DirectSendLatency(benchmark::State& state) { latency(state, false); }
void BM_ProxyFrameForwardLatency(benchmark::State& state) { latency(state, true); }
BENCHMARK(BM_DirectSendLatency)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyFrameForwardLatency)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

// The added latency of forwarding is the difference of the two latency figures.
BENCHMARK_MAIN();
