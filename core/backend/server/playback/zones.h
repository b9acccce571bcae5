#pragma once

// Zones: the zone list in zones/zones.json, its routes, and the push of every
// change to the cuelist store and to every renderer. Zones change only while no
// cuelist plays.

#include "http/request.h"
#include "playback/zone.h"
#include "util/error.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

class Renders;

// What the zones component needs of the cuelist store.
class ZoneStore {
public:
    virtual ~ZoneStore() = default;
    virtual int PlayingCount() = 0; // cuelists with status "play"
    virtual Error InitializeZones(const std::vector<Zone> &zones) = 0;
    virtual Error AddZone(int32_t id) = 0;
    virtual Error RemoveZone(int32_t id) = 0;
    virtual Error RemoveAllZones() = 0;
};

class Zones {
public:
    // `path`: data_path + "/zones/zones.json".
    Zones(std::string path, ZoneStore *playlists, Renders *renderers);

    Error Load();

    void GetZones(http::ResponseWriter &w, http::Request &r);
    void AddZone(http::ResponseWriter &w, http::Request &r);
    void UpdateZone(http::ResponseWriter &w, http::Request &r);
    void RemoveZone(http::ResponseWriter &w, http::Request &r);
    void RemoveAllZones(http::ResponseWriter &w, http::Request &r);

    std::vector<Zone> List() const;

private:
    bool decodeZone(const http::Request &r, const char *op, Zone &z);
    // Name and channels checked, channels kept once each in their order;
    // false (logged) when refused.
    bool checkZone(Zone &z, const char *op);
    bool idle(const char *op);
    Error save(const std::vector<Zone> &list) const;
    // Changes the list under m_ and answers the changed list, for the file.
    std::vector<Zone> publish(const std::function<void(std::vector<Zone> &)> &change);

    const std::string path_;
    ZoneStore *playlists_;
    Renders *renderers_;
    // Held by a change from its checks to its last push, across the file write;
    // the list route never takes it.
    std::mutex change_;
    // zones_ only: the list route reads without the API lock, and a change
    // publishes into it, so no reader waits for a file write.
    mutable std::mutex m_;
    std::vector<Zone> zones_;
};

} // namespace vx
