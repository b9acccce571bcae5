#pragma once

// The known Art-Net stream of the road test: packet k of universe 0 or 3, 16 slots.

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fctest {

constexpr int road_packets = 20;
constexpr int road_interval_ms = 40;

inline int road_universe(int k) { return k % 2 == 0 ? 0 : 3; }

inline Bytes road_slots(int k)
{
    Bytes s;
    for (int i = 0; i < 16; ++i)
        s.push_back(static_cast<std::uint8_t>(k * 13 + i * 7 + 1));
    return s;
}

inline Bytes road_packet(int k)
{
    return dmx(road_universe(k), road_slots(k), static_cast<std::uint8_t>(k + 1));
}

// A UDP socket of the peer bound to the Art-Net port (or `port`) on every address; -1 on failure.
inline int artnet_peer_socket(int port = 6454)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace fctest
