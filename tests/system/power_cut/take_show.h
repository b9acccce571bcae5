#pragma once
// The show of the power-cut takes, known to the device program in the sandbox that
// sends it and to the test that judges the take: three universes at 40 frames a
// second from the console, each frame a full ArtDmx that carries its own number.

#include "support.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace taketest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr int kCuelist = 1;
const std::string kTake = "take";
const std::string kTakePath = "/opt/vomira/data/effects/1/take";
constexpr int kUniverses = 3;
constexpr auto kFramePeriod = 25ms;

// Record control for takes that the DMX record channel ends: control universe 4
// (universe 3 on the wire), channel 1, threshold 128.
constexpr int kControlUniverse = 4;
constexpr int kRecordChannel = 1;
constexpr int kRecordThreshold = 128;

// Frame k of the show: universe k % 3; slots 1 and 2 hold k, the others a pattern of it.
inline Bytes frame(int k) {
    Bytes values(512);
    values[0] = static_cast<std::uint8_t>(k >> 8);
    values[1] = static_cast<std::uint8_t>(k);
    for (std::size_t i = 2; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(k * 7 + i * 31 + 3);
    return st::art_dmx(k % kUniverses, values, static_cast<std::uint8_t>(k % 255 + 1));
}

// The number of the show frame that p carries from its universe on (the player
// numbers its own sequence), -1 when it carries none.
inline int frameNumber(const Bytes &p) {
    if (p.size() < 20) return -1;
    const int k = p[18] << 8 | p[19];
    const Bytes want = frame(k);
    if (p.size() < want.size()) return -1;
    for (std::size_t i = 14; i < want.size(); ++i)
        if (p[i] != want[i]) return -1;
    return k;
}

// The record channel's packet on the control universe: at or above the threshold it
// starts the take, below it ends it.
inline Bytes recordControl(bool on) {
    return st::art_dmx(kControlUniverse - 1, {static_cast<std::uint8_t>(on ? 255 : 0), 0}, 1);
}

} // namespace taketest
