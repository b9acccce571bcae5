/*
 * Keeps the list of zones in memory and in a JSON file, and answers the HTTP requests that read,
 * add, update and remove zones. A change request holds change_ from start to end, so changes run
 * one after another, while m_ is held only for the moments the list itself is read or altered. The
 * path of a change is: check that nothing plays, check the input, alter the list through publish,
 * save the returned copy, then tell the playlists and renderers. A failing step is logged and
 * answered with status 500, and the steps after it do not run. Where both locks are needed,
 * change_ is taken first.
 */
#include "playback/zones.h"

#include "playback/renders.h"
#include "response.h"
#include "util/files.h"
#include "util/json.h"
#include "util/number.h"
#include "util/syslog.h"

#include <set>

namespace vx {

// Either pointer may be null: the steps that would inform that side are then skipped, and without
// playlists the player counts as idle.
Zones::Zones(std::string path, ZoneStore *playlists, Renders *renderers)
    : path_(std::move(path)), playlists_(playlists), renderers_(renderers) {}

// Returns a copy, so the caller can go through it after m_ is released, whatever changes follow.
std::vector<Zone> Zones::List() const {
    std::lock_guard<std::mutex> g(m_);
    return zones_;
}

// Writes the list it is given rather than zones_, so it needs no m_ and readers do not wait for
// the disk.
Error Zones::save(const std::vector<Zone> &list) const { return files::writeAtomic(path_, json::encode(list), 0644); }

// Alters the list and copies it under one lock, so the copy is exactly the state this change
// produced. The callback runs with m_ held and must not call List or publish, because the mutex is
// not recursive. Callers must have released m_ as well.
std::vector<Zone> Zones::publish(const std::function<void(std::vector<Zone> &)> &change) {
    std::lock_guard<std::mutex> g(m_);
    change(zones_);
    return zones_;
}

Error Zones::Load() {
    std::lock_guard<std::mutex> changing(change_);
    files::removeTempsOf(path_);
    std::vector<Zone> list;
    // Emptied first, so when the file cannot be read the list is empty rather than left from an
    // earlier load.
    publish([](std::vector<Zone> &zones) { zones.clear(); });
    if (!files::exists(path_)) {
        // With no file yet, an empty list is written, and both sides below are then initialized
        // with no zones.
        if (Error e = save(list)) return e;
    } else {
        std::string text;
        if (Error e = files::read(path_, text)) return e;
        // A list that does not decode whole leaves the list as far as it got.
        Error e = json::decode(text, list);
        publish([&](std::vector<Zone> &zones) { zones = list; });
        // The error is returned only after the decoded part is published; playlists and renderers
        // are not initialized in that case.
        if (e) return e;
    }
    if (playlists_) {
        if (Error e = playlists_->InitializeZones(list)) {
            log::printf("[Zones::Load] Failed to initialize zones in playlists (err:%v)", e);
            return Error("Failed to initialize zones in playlists");
        }
    }
    if (renderers_) {
        if (Error e = renderers_->InitializeZones(list)) {
            log::printf("[Zones::Load] Failed to initialize zones in renderers (err:%v)", e);
            return Error("Failed to initialize zones in renderers");
        }
    }
    return {};
}

// Takes only m_ through List, so it can answer while a change is still writing its file, and then
// already shows the new list.
void Zones::GetZones(http::ResponseWriter &w, http::Request &) {
    Response(w).SendJSON(json::encode(List()));
}

// Zones change only while no playlist plays. The handlers ask this after taking change_ and before
// altering anything; op is the handler's name for the log.
bool Zones::idle(const char *op) {
    const int playing = playlists_ ? playlists_->PlayingCount() : 0;
    if (playing != 0) {
        log::printf("[Zones::%s] Player is not idle, playlists are playing (size:%d)", op, playing);
        return false;
    }
    return true;
}

// Checks the name and channels and drops repeated channels, keeping the first of each in the order
// given: 5, 3, 5 becomes 5, 3. The zone is altered only when every channel passes, so a refused
// zone keeps its channels as sent.
bool Zones::checkZone(Zone &z, const char *op) {
    if (z.name.empty()) {
        log::printf("[Zones::%s] Zone name is empty (id:%d)", op, z.id);
        return false;
    }
    // Absent and empty "channels" both decode to no channel.
    if (z.channels.empty()) {
        log::printf("[Zones::%s] Zone channels are missing (id:%d)", op, z.id);
        return false;
    }
    std::vector<int32_t> channels;
    std::set<int32_t> seen;
    for (int32_t c : z.channels) {
        if (c < 0 || c > 511) {
            log::printf("Zone channels must be within range 0-511 (%d)", c);
            return false;
        }
        // The second member of insert's result is false for a channel already in the set.
        if (seen.insert(c).second) channels.push_back(c);
    }
    z.channels = std::move(channels);
    return true;
}

bool Zones::decodeZone(const http::Request &r, const char *op, Zone &z) {
    if (Error e = json::decode(r.body, z)) {
        log::printf("[Zones::%s] Failed to decode zone (err:%v)", op, e);
        return false;
    }
    return true;
}

void Zones::AddZone(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    Zone z;
    std::lock_guard<std::mutex> changing(change_);
    // The idle check comes first, so the body is not decoded while something plays.
    if (!idle("AddZone") || !decodeZone(r, "AddZone", z)) return res.Send(500, "Failed to add zone");
    {
        // The inner block releases m_ before publish locks it again. The id stays free until then
        // because change_ is still held.
        std::lock_guard<std::mutex> g(m_);
        for (const auto &old : zones_) {
            if (old.id == z.id) {
                log::printf("[Zones::AddZone] Zone already exists (id:%d)", z.id);
                return res.Send(500, "Failed to add zone");
            }
        }
    }
    // Zero is a valid id; only negative ones are refused.
    if (z.id < 0) {
        log::printf("[Zones::AddZone] Zone id is negative (id:%d)", z.id);
        return res.Send(500, "Failed to add zone");
    }
    if (!checkZone(z, "AddZone")) return res.Send(500, "Failed to add zone");
    if (Error e = save(publish([&](std::vector<Zone> &zones) { zones.push_back(z); }))) {
        log::printf("[Zones::AddZone] Failed to write zones (err:%v)", e);
        return res.Send(500, "Failed to add zone");
    }
    if (playlists_) {
        if (Error e = playlists_->AddZone(z.id)) {
            log::printf("[Zones::AddZone] Failed to add zone in playlists (err:%v)", e);
            return res.Send(500, "Failed to add zone");
        }
    }
    if (renderers_) {
        if (Error e = renderers_->AddZone(z)) {
            log::printf("[Zones::AddZone] Failed to add zone in renderers (err:%v)", e);
            return res.Send(500, "Failed to add zone");
        }
    }
    res.Finish();
}

// Replaces the zone with the same id as a whole, so the request must carry its name and channels
// too. Only the renderers are told: playlists are given just the id when a zone is added, and an
// update keeps the id.
void Zones::UpdateZone(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    Zone z;
    std::lock_guard<std::mutex> changing(change_);
    if (!idle("UpdateZone") || !decodeZone(r, "UpdateZone", z)) return res.Send(500, "Failed to update zone");
    {
        std::lock_guard<std::mutex> g(m_);
        bool found = false;
        for (const auto &old : zones_) found = found || old.id == z.id;
        if (!found) {
            log::printf("[Zones::UpdateZone] Zone does not exist (id:%d)", z.id);
            return res.Send(500, "Failed to update zone");
        }
    }
    if (!checkZone(z, "UpdateZone")) return res.Send(500, "Failed to update zone");
    // The zone is overwritten in place, so its position in the list and in the file stays the
    // same.
    const std::vector<Zone> next = publish([&](std::vector<Zone> &zones) {
        for (auto &old : zones) {
            if (old.id == z.id) {
                old = z;
                break;
            }
        }
    });
    if (Error e = save(next)) {
        log::printf("[Zones::UpdateZone] Failed to write zones (err:%v)", e);
        return res.Send(500, "Failed to update zone");
    }
    if (renderers_) {
        if (Error e = renderers_->UpdateZone(z)) {
            log::printf("[Zones::UpdateZone] Failed to update zone in renderers (err:%v)", e);
            return res.Send(500, "Failed to update zone");
        }
    }
    res.Finish();
}

void Zones::RemoveZone(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    std::lock_guard<std::mutex> changing(change_);
    if (!idle("RemoveZone")) return res.Send(500, "Failed to remove zone");
    int32_t id = 0;
    if (!parseInt32(r.var("id"), id)) {
        log::printf("[Zones::RemoveZone] Zone id has incorrect syntax (%q)", r.var("id"));
        return res.Send(500, "Failed to remove zone");
    }
    bool found = false;
    // Search and removal share one lock. publish runs the callback before it returns, so found is
    // set by the time it is tested; for an unknown id the list is unchanged and nothing is saved.
    const std::vector<Zone> next = publish([&](std::vector<Zone> &zones) {
        auto it = zones.begin();
        while (it != zones.end() && it->id != id) ++it;
        found = it != zones.end();
        if (found) zones.erase(it);
    });
    if (!found) {
        log::printf("[Zones::RemoveZone] Zone does not exist (id:%d)", id);
        return res.Send(500, "Failed to remove zone");
    }
    if (Error e = save(next)) {
        log::printf("[Zones::RemoveZone] Failed to write zones (err:%v)", e);
        return res.Send(500, "Failed to remove zone");
    }
    if (playlists_) {
        if (Error e = playlists_->RemoveZone(id)) {
            log::printf("[Zones::RemoveZone] Failed to remove zone in playlists (err:%v)", e);
            return res.Send(500, "Failed to remove zone");
        }
    }
    if (renderers_) {
        if (Error e = renderers_->RemoveZone(id)) {
            log::printf("[Zones::RemoveZone] Failed to remove zone in renderers (err:%v)", e);
            return res.Send(500, "Failed to remove zone");
        }
    }
    res.Finish();
}

void Zones::RemoveAllZones(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    std::lock_guard<std::mutex> changing(change_);
    if (!idle("RemoveAllZones")) return res.Send(500, "Failed to remove all zones");
    // An already empty list takes the same path: the file is written again and both sides are
    // still told.
    if (Error e = save(publish([](std::vector<Zone> &zones) { zones.clear(); }))) {
        log::printf("[Zones::RemoveAllZones] Failed to write zones (err:%v)", e);
        return res.Send(500, "Failed to remove all zones");
    }
    if (playlists_) {
        if (Error e = playlists_->RemoveAllZones()) {
            log::printf("[Zones::RemoveAllZones] Failed to remove all zones in playlists (err:%v)", e);
            return res.Send(500, "Failed to remove all zones");
        }
    }
    if (renderers_) {
        if (Error e = renderers_->RemoveAllZones()) {
            log::printf("[Zones::RemoveAllZones] Failed to remove all zones in renderers (err:%v)", e);
            return res.Send(500, "Failed to remove all zones");
        }
    }
    res.Finish();
}

} // namespace vx
