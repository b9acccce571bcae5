#pragma once

// A device's cuelist store of any size for the benchmarks: N cuelists in the
// list file, each with one effect in the canonical form the server writes, and
// cuelist 1 with a looping cue sent to the peer (10.66.0.2).

#include "server_fixture.h"
#include "support/full_frames_cue.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vxbench {

// One record of the list file; the key order and values the server writes.
inline std::string cuelistRecord(int id, const std::string &name, const char *status, int brightness = 100) {
    return "{\"Id\":" + std::to_string(id) + ",\"Name\":\"" + name + "\",\"Items\":1,\"Icon\":\"undefined.png\","
           "\"Loop\":true,\"Status\":\"" + status + "\",\"Brightness\":" + std::to_string(brightness) +
           ",\"SpeedBoost\":0,\"Unique\":false,\"startTime\":\"\",\"stopTime\":\"\",\"repeat\":0,\"repeatMonth\":\"\"}";
}

inline std::string cuelistList(int n, int playing, const std::string &renamed = "") {
    std::string out = "[";
    for (int id = 1; id <= n; ++id) {
        if (id > 1) out += ',';
        const std::string name = id == 2 && !renamed.empty() ? renamed : "show " + std::to_string(id);
        out += cuelistRecord(id, name, id == playing ? "play" : "idle");
    }
    return out + "]";
}

inline std::string effectsOf(int id) {
    return "[{\"Id\":1,\"path\":\"effects/" + std::to_string(id) + "/a\",\"name\":\"a\",\"type\":\"\",\"fps\":-1,"
           "\"ppf\":-1,\"timeout\":0,\"uniceil\":0,\"outputs\":[\"*:10.66.0.2:6454\"],"
           "\"universes\":[{\"id\":0,\"zone\":-1}],\"StartTime\":\"\",\"StopTime\":\"\",\"repeat\":0,"
           "\"repeatMonth\":\"\",\"sort\":0}]";
}

// Writes the store into `data`: the list, every effects file, zones, the
// status with the player as renderer, and cuelist 1's cue.
inline void writeStore(const std::string &data, int n, int playing) {
    std::system(("rm -rf " + data + "/playlists/* " + data + "/effects/*").c_str());
    vxtest::writeFile(data + "/playlists/playlists.json", cuelistList(n, playing));
    for (int id = 1; id <= n; ++id) vxtest::writeFile(data + "/playlists/" + std::to_string(id) + ".json", effectsOf(id));
    std::system(("mkdir -p " + data + "/effects/1 " + data + "/zones").c_str());
    vxtest::writeFile(data + "/effects/1/a", testsupport::fullFramesCue(400));
    vxtest::writeFile(data + "/zones/zones.json", "[]");
    vxtest::writeFile(data + "/cfg/status.json", R"({"UpdateUID":0,"Renderer":"framecast"})");
}

} // namespace vxbench
