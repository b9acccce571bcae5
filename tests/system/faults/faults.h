#pragma once
// Helpers of the fault scenarios: the device's processes by name, an
// independent reading of cue files, a known stream of ArtDmx packets, a node
// in the peer namespace that takes kernel receive time stamps, and the
// cuelist files that play a cue once towards that node.

#include "server_fixture.h"
#include "support.h"
#include "support/processes.h"
#include "support/timestamped_node.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace faults {

using Bytes = st::Bytes;
const std::string kData = "/opt/vomira/data";

// Free bytes of the data partition.
inline std::uint64_t dataFreeBytes() {
    struct statvfs v;
    return ::statvfs(kData.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
}

// The recorder's status as GET /grabber/status gives it ("off", "on", "run"),
// empty when it does not answer.
inline std::string recorderStatus(httplib::Client &c) {
    auto r = c.Get("/vx/v1/grabber/status");
    if (!r || r->status != 200) return "";
    const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("status", "") : "";
}

using testsupport::onlyPidOf;
using testsupport::pidsOf;

// Packet k of the known stream: universe 0 or 1, 8 slots that carry k and a
// pattern, sequence k % 255 + 1.
inline Bytes knownPacket(int k) {
    Bytes values = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    for (int i = 0; i < 6; ++i) values.push_back(static_cast<uint8_t>(k * 7 + i * 31 + 3));
    return st::art_dmx(k % 2, values, static_cast<uint8_t>(k % 255 + 1));
}

// Index k carried by a packet of the known stream, -1 when it is not one.
inline int knownIndex(const Bytes &p) {
    if (p.size() != 26) return -1;
    const int k = p[18] << 8 | p[19];
    return p == knownPacket(k) ? k : -1;
}

// A cue file read by the format's own rules: whole records, and the bytes
// left over at the end that make no whole record.
using CueFile = testsupport::CueRecords;

inline CueFile readCue(const std::string &path) { return testsupport::splitCue(vxtest::readFile(path)); }

// Writes a cue file of the known packets 0..count-1 spaced by spacingNs.
inline void writeCue(const std::string &path, int count, uint64_t spacingNs) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        if (k) {
            out.append("Art-Net\0\xFE\x00", 10);
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(spacingNs >> (8 * i)));
        }
        const Bytes pk = knownPacket(k);
        out.append(reinterpret_cast<const char *>(pk.data()), pk.size());
    }
    vxtest::writeFile(path, out);
}

// Cuelist 5 with one effect that plays `cue` (relative to the data
// directory) once to the node 10.66.0.2, both universes unzoned.
inline void writeShowFiles(const std::string &cue, bool loop = false) {
    vxtest::writeFile(kData + "/playlists/playlists.json",
                      std::string(R"([{"Id":5,"Name":"show","Loop":)") + (loop ? "true" : "false") + "}]");
    vxtest::writeFile(kData + "/playlists/5.json",
                      R"([{"Id":1,"path":")" + cue + R"(","name":"cue","fps":-1,"outputs":["*:10.66.0.2:6454"],)"
                      R"("universes":[{"id":0,"zone":-1},{"id":1,"zone":-1}]}])");
    vxtest::writeFile(kData + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
}

// A node in the peer namespace on the Art-Net port: every ArtDmx datagram it
// gets, with the kernel's receive time.
class Node {
public:
    struct Frame {
        double time = 0; // s, kernel receive time stamp
        Bytes data;
    };
    Node() : node_(st::peer_socket(6454)) {}

    // Receives until `count` ArtDmx frames came or the deadline passed.
    std::vector<Frame> receive(std::size_t count, std::chrono::milliseconds deadline) {
        std::vector<Frame> out;
        for (auto &d : node_.artDmx(count, deadline))
            out.push_back({static_cast<double>(d.at) / 1e9, std::move(d.bytes)});
        return out;
    }
    void drain() { node_.drain(); }

private:
    testsupport::TimestampedNode node_;
};

inline std::string showState(httplib::Client &c) { return vxtest::cuelistState(c); }

} // namespace faults

namespace faults {

// Index k of a played frame that carries packet k of the known stream, -1
// when it is not one. The player sends whole 512-slot buffers with the
// packet's own Length and numbers its own sequence: the universe, the Length
// and the slots within it count.
inline int playedIndex(const Bytes &f) {
    if (f.size() < 26) return -1;
    const int k = f[18] << 8 | f[19];
    const Bytes want = knownPacket(k);
    return std::equal(want.begin() + 14, want.end(), f.begin() + 14) ? k : -1;
}

} // namespace faults

namespace faults {
// Bytes as hex for failure messages.
inline std::string hex(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
        s += ' ';
    }
    return s;
}
} // namespace faults
