#pragma once
// A cue file read back with the device's own parser: its ArtDmx records and the
// spacing recorded between them.

#include <corvid/ArtNetParser.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace testsupport {

// The sum of the cue's timing records (ns), -1 when it does not parse; the
// number of its ArtDmx records in *packets.
inline std::int64_t recordedSpan(const std::string &path, int *packets) {
    ArtNetParser parser;
    std::int64_t span = 0;
    *packets = 0;
    parser.on_artdmx = [&](ArtDmx &) { ++*packets; };
    parser.on_artoemvfpsns = [&](ArtOemVfpsNs &t) { span += static_cast<std::int64_t>(t.delay); };
    std::error_code ec;
    parser.parse(path.c_str(), ec);
    return ec ? -1 : span;
}

// True once the file holds at least `count` ArtDmx records.
inline bool holdsPackets(const std::string &path, int count) {
    int n = 0;
    return recordedSpan(path, &n) >= 0 && n >= count;
}

} // namespace testsupport
