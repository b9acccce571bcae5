// Test peer of the road test, run in the sandbox's peer namespace:
//   framecast_road_peer send <ip> <count> <interval_ms>   sends the known stream
//   framecast_road_peer capture <pcap> <count> <timeout_ms>
//     receives ArtDmx on UDP 6454 and writes each datagram, with IPv4 and UDP
//     headers rebuilt, into a pcap file (raw IPv4 link type) for tshark.

#include "road_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace fctest;

namespace {

// Appends the high byte first, the order IPv4 and UDP headers use: 6454 is 0x1936 and goes out as
// 0x19, 0x36.
void put16(Bytes& b, std::uint16_t v) { b.push_back(static_cast<std::uint8_t>(v >> 8)); b.push_back(static_cast<std::uint8_t>(v)); }

// Copies the value in the host's own byte order. A pcap reader learns that order from the magic
// number at the head of the file.
template <typename T>
void write_le(FILE* f, T v)
{
    std::fwrite(&v, sizeof v, 1, f);
}

// Returns 2 for an address that does not parse and 3 for a failed send, which become the exit code
// of the process.
int send_stream(const char* ip, int count, int interval_ms)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6454);
    if (inet_pton(AF_INET, ip, &to.sin_addr) != 1)
        return 2;
    for (int k = 0; k < count; ++k) {
        // The pause stands before each packet but the first, so 20 packets at 40 ms take 19
        // pauses, about 760 ms.
        if (k)
            ::usleep(static_cast<useconds_t>(interval_ms * 1000));
        const Bytes p = road_packet(k);
        if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return 3;
    }
    return 0;
}

// Returns 0 only when count packets were written, 1 when time ran out first, 2 without a socket
// and 3 without an output file.
int capture(const char* path, int count, int timeout_ms)
{
    const int fd = artnet_peer_socket();
    if (fd < 0)
        return 2;
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return 3;
    write_le<std::uint32_t>(f, 0xa1b2c3d4);
    write_le<std::uint16_t>(f, 2);
    write_le<std::uint16_t>(f, 4);
    write_le<std::int32_t>(f, 0);
    write_le<std::uint32_t>(f, 0);
    write_le<std::uint32_t>(f, 65535);
    write_le<std::uint32_t>(f, 101);   // raw IPv4
    // Printed once the socket is bound, so the parent knows that packets sent from now on will
    // queue here. The flush matters because stdout to a pipe is buffered.
    std::printf("ready\n");
    std::fflush(stdout);

    int got = 0;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (got < count) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 5.9 s to 7.1 s gives 2000 - 800 = 1200 ms.
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed > timeout_ms)
            break;
        pollfd p{fd, POLLIN, 0};
        // The short wait brings the loop back to the time limit even when nothing arrives.
        if (::poll(&p, 1, 50) != 1)
            continue;
        std::uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The length is tested first, so the comparison reads only bytes that were received.
        if (n < 10 || std::memcmp(buf, "Art-Net\0\x00\x50", 10) != 0)
            continue;   // only ArtDmx counts
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        Bytes ip;
        ip.push_back(0x45);
        ip.push_back(0);
        // Total length counts both headers: a datagram of 530 bytes gives 558.
        put16(ip, static_cast<std::uint16_t>(20 + 8 + n));
        put16(ip, static_cast<std::uint16_t>(got));
        put16(ip, 0x4000);
        ip.push_back(64);
        ip.push_back(17);
        // The checksum is computed over the header with this field at zero, then stored in bytes
        // 10 and 11 below.
        put16(ip, 0);
        const std::uint32_t src = ntohl(from.sin_addr.s_addr);
        // recvfrom reports only the sender, so the destination is written as the peer's fixed
        // address, 10.66.0.2.
        const std::uint32_t dst = (10u << 24) | (66u << 16) | 2u;
        put16(ip, static_cast<std::uint16_t>(src >> 16));
        put16(ip, static_cast<std::uint16_t>(src));
        put16(ip, static_cast<std::uint16_t>(dst >> 16));
        put16(ip, static_cast<std::uint16_t>(dst));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2)
            sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
        // Adding the carry can carry again, hence the loop: 0x2fffe becomes 0x10000 and then 1.
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        const std::uint16_t check = static_cast<std::uint16_t>(~sum);
        ip[10] = static_cast<std::uint8_t>(check >> 8);
        ip[11] = static_cast<std::uint8_t>(check);
        put16(ip, ntohs(from.sin_port));
        put16(ip, 6454);
        put16(ip, static_cast<std::uint16_t>(8 + n));
        // Over IPv4 a UDP checksum of zero means that none was computed.
        put16(ip, 0);
        ip.insert(ip.end(), buf, buf + n);
        write_le<std::uint32_t>(f, static_cast<std::uint32_t>(ts.tv_sec));
        write_le<std::uint32_t>(f, static_cast<std::uint32_t>(ts.tv_nsec / 1000));
        write_le<std::uint32_t>(f, static_cast<std::uint32_t>(ip.size()));
        write_le<std::uint32_t>(f, static_cast<std::uint32_t>(ip.size()));
        std::fwrite(ip.data(), 1, ip.size(), f);
        ++got;
    }
    std::fclose(f);
    return got == count ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "send") == 0)
        return send_stream(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "capture") == 0)
        return capture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: framecast_road_peer send <ip> <count> <interval_ms> | capture <pcap> <count> <timeout_ms>\n");
    return 2;
}
