#pragma once
// A cue file of full frames for shows of a chosen length: ArtDmx of universe 0
// with 512 slots, each after the first preceded by a 25 ms timing record;
// frame f carries the value f % 250 + 1 in every slot.

#include <cstdint>
#include <string>

namespace testsupport {

inline std::string fullFramesCue(int frames) {
    std::string out;
    for (int f = 0; f < frames; ++f) {
        if (f > 0) {
            out += std::string("Art-Net\0\xfe\x00", 10);
            const std::uint64_t ns = 25000000;
            for (int i = 0; i < 8; ++i) out += static_cast<char>((ns >> (8 * i)) & 0xff);
        }
        out += std::string("Art-Net\0\x00\x50\x00\x0e", 12);
        out += static_cast<char>(f & 0xff);
        out += std::string("\0\0\0\x02\x00", 5);
        out += std::string(512, static_cast<char>(f % 250 + 1));
    }
    return out;
}

} // namespace testsupport
