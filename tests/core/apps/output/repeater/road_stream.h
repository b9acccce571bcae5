#pragma once

// The known Art-Net stream of the road test: packet k of universe 0 or 3, 16 slots.

#include "test_support.h"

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

} // namespace fctest
