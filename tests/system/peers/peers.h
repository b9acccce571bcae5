#pragma once
// What the peer tests share: the device's data for one cuelist that plays to the
// peer, cue files written and read as ArtDmx frames, and the server's state of it.

#include "server_fixture.h"
#include "support.h"
#include "sandbox_test.h"
#include "support/timestamped_node.h"

#include <corvid/ArtNetWire.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace peers {

const std::string kData = "/opt/vomira/data";

// One ArtDmx frame of a cue file or of the wire.
struct Frame {
    int universe = 0;
    std::vector<std::uint8_t> values;
    bool operator==(const Frame &o) const { return universe == o.universe && values == o.values; }
};

// Cuelist 5 plays the cue effects/5/<cue> once to the peer's Art-Net port, the
// shipped player renders, and the recording settings exist (node polling runs).
inline void writeDeviceData(const std::string &cue) {
    ::mkdir((kData + "/effects").c_str(), 0755);
    ::mkdir((kData + "/effects/5").c_str(), 0755);
    ::mkdir((kData + "/cfg").c_str(), 0755);
    vxtest::writeFile(kData + "/playlists/playlists.json", R"([{"Id":5,"Name":"peers","Loop":false,"Unique":true}])");
    vxtest::writeFile(kData + "/playlists/5.json",
                      R"([{"Id":1,"path":"effects/5/)" + cue +
                          R"(","name":"cue","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                          R"("universes":[{"id":0,"zone":-1}]}])");
    vxtest::writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
    vxtest::writeFile(kData + "/cfg/grabber.json", R"({"port":"6454","path":")" + kData + R"(/effects"})");
}

// A cue file: the frames as ArtDmx datagrams with `spacingMs` between them.
inline std::string cueFile(const std::vector<Frame> &frames, int spacingMs) {
    std::string out;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (k) {
            std::uint8_t t[18];
            corvid::wire::timing_record(static_cast<std::uint64_t>(spacingMs) * 1000000u, t);
            out.append(reinterpret_cast<const char *>(t), sizeof t);
        }
        const Frame &f = frames[k];
        const std::size_t n = f.values.size();
        const char head[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14,
                             static_cast<char>(k % 255 + 1), 0,
                             static_cast<char>(f.universe & 0xff), static_cast<char>((f.universe >> 8) & 0x7f),
                             static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
        out.append(head, sizeof head);
        out.append(reinterpret_cast<const char *>(f.values.data()), n);
    }
    return out;
}

// The ArtDmx frames of a cue file in file order, and the sum of its timing records.
inline std::vector<Frame> readCue(const std::string &path, std::uint64_t *spanNs = nullptr) {
    const testsupport::CueRecords cue = testsupport::splitCue(vxtest::readFile(path));
    std::vector<Frame> out;
    for (const auto &p : cue.packets) {
        Frame f;
        f.universe = p[14] | (p[15] & 0x7f) << 8;
        f.values.assign(p.begin() + 18, p.end());
        out.push_back(f);
    }
    std::uint64_t span = 0;
    for (std::uint64_t d : cue.delays) span += d;
    if (spanNs) *spanNs = span;
    return out;
}

// Frame k of a test show: `n` values that differ from those of every other frame.
inline Frame showFrame(int k, std::size_t n) {
    Frame f;
    for (std::size_t i = 0; i < n; ++i) f.values.push_back(static_cast<std::uint8_t>((k * 37 + i * 11 + 3) & 0xff));
    return f;
}

inline std::string cuelistState(httplib::Client &c) { return vxtest::cuelistState(c); }

// Runs a command in the peer namespace; its standard output and error.
inline std::string peer(const std::string &command) {
    std::string out;
    st::run("sandbox-peer " + command + " 2>&1", &out);
    return out;
}

} // namespace peers
