/*
 * Keeps the cuelists in memory by id and mirrors them to one list file plus an effects file per
 * cuelist. Start-up runs RemoveLeftovers and then Load, which fills the map; afterwards the player
 * control changes status and levels, and the routes replace, delete or edit cuelists. A changed
 * record goes through update to the list file, while a posted body is written to disk first and
 * then read back. Publish objects on the stack copy the outcome into the status view. An Error
 * converts to true when it holds a failure, so a bare call in a condition tests for failure.
 */
#include "playback/playlists.h"

#include "http/middleware.h"
#include "playback/cuelist_delete.h"
#include "playback/import_switch.h"
#include "response.h"
#include "util/files.h"
#include "util/format.h"
#include "util/number.h"
#include "util/syslog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vx {
namespace {

// Relative to the data directory, like Playlist::Path: reads resolve it with cuelist::dataPath,
// while cuelist::writeFile is handed the relative form.
const char *const kListFile = "playlists/playlists.json";

// A route number ([0-9]+ by the pattern) as a 32-bit id; false on overflow.
bool parseId(const std::string &text, int32_t &out) { return parseInt32(text, out); }

} // namespace

// The view starts as an empty object rather than null, so a status reader that comes before the
// first Load still gets something to walk.
Playlists::Playlists() : view_(std::make_shared<StatusView>()) {}
Playlists::~Playlists() = default;

// Declared at the top of a method so that its destructor publishes on every way out, early error
// returns included. It reads the store at that moment, so the view shows the state the method
// really left, not the one it aimed for.
struct Playlists::Publish {
    Playlists &store;
    ~Publish() { store.publishView(); }
};

// The copy is built before viewMu_ is taken, so a status reader waits at most for a pointer swap.
// Reading Playing and playlist_ here is not covered by viewMu_; the caller's API lock has to cover
// it.
void Playlists::publishView() {
    auto view = std::make_shared<StatusView>();
    view->Playing = Playing;
    view->cuelists.reserve(playlist_.size());
    for (const auto &kv : playlist_) {
        const Playlist &pl = *kv.second;
        view->cuelists.push_back({pl.Id, pl.Brightness, pl.SpeedBoost, pl.Status});
    }
    std::lock_guard<std::mutex> g(viewMu_);
    view_ = std::move(view);
}

// Hands out shared ownership of a snapshot that is not changed after publishing. A reader may walk
// it at leisure while a newer view takes its place; the old one goes with its last holder.
std::shared_ptr<const StatusView> Playlists::statusView() const {
    std::lock_guard<std::mutex> g(viewMu_);
    return view_;
}

// The pointers are borrowed from playlist_ and hold only until the map changes. The sequence is
// the hash map's own, so nothing may rely on it being sorted by id.
std::vector<const Playlist *> Playlists::ordered() const {
    std::vector<const Playlist *> list;
    list.reserve(playlist_.size());
    for (const auto &kv : playlist_) list.push_back(kv.second.get());
    return list;
}

// The order matters. Import switches are settled first because they decide which show, and so
// which list file, is in place; the deletes are then judged by that list; only then are stray
// files swept.
void Playlists::RemoveLeftovers() {
    // An import's switch that a crash split goes on to the new show.
    const std::set<std::string> unsettled = archive::settleSwitches(archiveDir_);
    {
        // Deletes a crash split: the list file says which happened.
        std::string text;
        std::vector<Playlist> records;
        Error e = files::read(cuelist::dataPath(kListFile), text);
        if (!e) e = cuelist::decodeList(text, records);
        std::set<int32_t> listed;
        for (const Playlist &rec : records) listed.insert(rec.Id);
        // A cuelist still listed was not deleted, and one missing from the list was. With an
        // unreadable list neither can be told, so null is passed instead of an empty set, which
        // would read as "all deleted".
        cuelist::settleDeletes(e ? nullptr : &listed);
    }
    files::removeLeftovers(cuelist::dataPath("playlists"), [](const std::string &entry) {
        if (files::isTempOf(entry, "playlists.json")) return true;
        // ".<id>.json.<random>" of a cuelist's file, also of one removed since.
        const std::size_t dot = entry.rfind('.');
        // Requiring a last dot at index 1 or later keeps dot - 1 below from wrapping around for a
        // name such as ".x", whose only dot is at 0.
        if (entry.size() < 2 || entry[0] != '.' || dot == std::string::npos || dot < 1) return false;
        const std::string target = entry.substr(1, dot - 1);
        // Index where the ".json" ending starts. For ".12.json.Ab3xYz" the last dot is at 8,
        // target is "12.json" and json is 2; the digits run from 0 up to exactly 2, so the name
        // goes on to isTempOf. A target shorter than five characters gives 0 and is refused.
        const std::size_t json = target.size() >= 5 ? target.size() - 5 : 0;
        if (json == 0 || target.compare(json, 5, ".json") != 0) return false;
        // A leading minus is allowed because ids are signed: "-5.json" passes with first at 1,
        // while "-.json" has no digit between first and json and fails.
        const std::size_t first = target[0] == '-' ? 1 : 0;
        if (json <= first || target.find_first_not_of("0123456789", first) != json) return false;
        return files::isTempOf(entry, target);
    });
    files::removeLeftovers(
        archiveDir_,
        [&unsettled](const std::string &entry) {
            if (entry == "import.tar.gz") return true;
            // Must come before the prefix test: a directory that an unsettled switch still needs
            // can have a name which the pattern below would accept for removal.
            if (unsettled.count(entry)) return false; // it holds the show
            for (const char *head : {".export-", ".import-"}) {
                const std::size_t n = std::strlen(head);
                // The prefix plus exactly six ASCII letters or digits, as in ".import-a1B2c3" (8 +
                // 6 characters). The c < 0x80 test keeps the locale from widening isalnum, and the
                // unsigned char parameter keeps negative values out of it.
                if (entry.size() == n + 6 && entry.compare(0, n, head) == 0 &&
                    std::all_of(entry.begin() + n, entry.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); }))
                    return true;
            }
            return false;
        },
        true);
}

// Replaces the whole map. If the list file cannot be read, the store stays empty and
// listUnreadable_ stops update from writing that emptiness over the file. If single cuelists fail,
// the rest still load and the first failure is returned at the end.
Error Playlists::Load() {
    Publish publish{*this};
    Playing = 0;
    // The old objects may outlive this load through shared pointers held elsewhere, so they are
    // closed explicitly instead of relying on their destruction.
    for (auto &kv : playlist_) kv.second->Close();
    // What only memory knows of a play, kept for the cuelists that still play
    // after the load: a list posted during a scheduled range (a rename) must
    // not lose what the range started.
    std::unordered_map<int32_t, std::shared_ptr<Playlist>> before;
    before.swap(playlist_);

    std::string text;
    std::vector<Playlist> records;
    Error e = files::read(cuelist::dataPath(kListFile), text);
    if (!e) e = cuelist::decodeList(text, records);
    if (e) {
        listUnreadable_ = true;
        log::printf("[Playlists::Load] Can't read %s: %v", kListFile, e);
        return e;
    }
    listUnreadable_ = false;

    Error failed;
    for (Playlist &rec : records) {
        auto pl = std::make_shared<Playlist>();
        pl->Id = rec.Id;
        pl->Name = rec.Name;
        pl->Icon = rec.Icon.empty() ? "undefined.png" : rec.Icon;
        pl->Loop = rec.Loop;
        pl->Status = rec.Status;
        pl->Brightness = rec.Brightness;
        pl->SpeedBoost = rec.SpeedBoost;
        pl->Unique = rec.Unique;
        pl->Path = "playlists/" + std::to_string(rec.Id) + ".json";
        // The factory sees the cuelist with its record fields filled in but its effects not read
        // yet. Without a factory the cuelist simply has no jobs.
        if (schedulerFactory_) pl->scheduler = schedulerFactory_(*pl);
        // An id listed twice: the later record wins, and the object made for the earlier one is
        // closed before it is replaced.
        auto old = playlist_.find(pl->Id);
        if (old != playlist_.end()) old->second->Close();
        playlist_[pl->Id] = pl;

        if (pl->Exists()) {
            log::line("Playlist not exists, creating");
            if (Error ce = pl->Create()) log::printf("Can't create playlist file: %s", ce);
        }
        // Only "play" survives a load. Records with "play", "pause" and an empty status give one
        // playing cuelist and two idle ones, so a pause is not resumed across a load.
        if (pl->Status == "play") ++Playing;
        else pl->Status = "idle";
        if (auto was = before.find(pl->Id); was != before.end() && pl->Status == "play") {
            pl->playedBy = was->second->playedBy;
            pl->playedBySchedule = was->second->playedBySchedule;
        }

        // A cuelist whose effects cannot be read keeps empty effects and its
        // file as it is; the load goes on with the others and reports failure.
        if (Error re = pl->Reload()) {
            log::printf("[Playlists::Load] Failed to reload playlist %d: %v", pl->Id, re);
            if (!failed) failed = Error("Failed to reload playlist");
            continue;
        }
        if (Error ue = pl->UpdateEffects()) {
            log::printf("[Playlists::Load] Failed to update playlist %d effects: %v", pl->Id, ue);
            if (!failed) failed = Error("Failed to update playlist effects");
        }
    }
    // The unique cuelist started last is the same cuelist after the load.
    if (UniquePlaylist) {
        // StopPlaylist compares UniquePlaylist by pointer, so it must point to the new object for
        // the id; the old one would no longer compare equal.
        auto now = playlist_.find(UniquePlaylist->Id);
        if (now != playlist_.end()) UniquePlaylist = now->second;
    }
    // A partial load never rewrites the list file with what it has.
    if (failed) return failed;
    // Writes back what the load normalised, such as the default icon and statuses turned to
    // "idle", so that file and memory agree.
    if (Error ue = update()) return Error("Failed to update playlists");
    return {};
}

// Leaves `out` untouched on failure. On success the caller shares ownership, so the cuelist
// outlives its removal from the map for as long as the caller holds it.
Error Playlists::Get(int32_t id, std::shared_ptr<Playlist> &out) const {
    auto it = playlist_.find(id);
    if (it == playlist_.end()) return errorf("Playlist does not exist (id:%d)", id);
    out = it->second;
    return {};
}

// The copied pointers also keep the cuelists alive: one that fn removes from the map is still
// visited, and one that fn adds is not.
Error Playlists::Enumerate(const std::function<Error(Playlist &)> &fn) {
    // A copy, so that fn may change the map.
    std::vector<std::shared_ptr<Playlist>> list;
    for (auto &kv : playlist_) list.push_back(kv.second);
    for (auto &pl : list)
        if (Error e = fn(*pl)) return e;
    return {};
}

Error Playlists::exportPlaylists(std::string &out) const {
    out = cuelist::encodeList(ordered());
    return {};
}

// Writes `data` as given and does not touch playlist_, so a caller with text from elsewhere has to
// call Load afterwards. If the write fails, neither the view nor IsUpdated changes.
Error Playlists::updatePlaylists(const std::string &data) {
    if (Error e = cuelist::writeFile(kListFile, data)) return e;
    // The view first: a status reply with a new UpdateUID shows the change.
    publishView();
    IsUpdated = true;
    return {};
}

// With an unreadable list file this reports success without writing, so play, pause and stop keep
// working in memory. The way back is a Load that can read the list, for instance after Update has
// posted a new one through updatePlaylists, which does not look at the flag.
Error Playlists::update() {
    if (listUnreadable_) {
        // Memory does not hold what the unreadable list file holds.
        log::line("[Playlists::update] List file could not be read; it is left as it is");
        return {};
    }
    std::string data;
    if (Error e = exportPlaylists(data)) return Error("Failed to export playlists");
    if (Error e = updatePlaylists(data)) {
        log::printf("[Playlists::update] %v", e);
        return Error("Failed to update playlists");
    }
    return {};
}

// Status and level updates.

Error Playlists::PlayPlaylist(int32_t id) {
    Publish publish{*this};
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return Error("Failed to get playlist");
    if (pl->Status != "play") {
        ++Playing;
        pl->Status = "play";
        if (update()) return Error("Failed to update playlists");
    }
    if (pl->Unique) UniquePlaylist = pl;
    return {};
}

// Paused cuelists are not part of Playing. With two playing, pausing one gives 1; stopping that
// one later finds "pause" and leaves the count at 1. A repeated pause returns before the list file
// is written.
Error Playlists::PausePlaylist(int32_t id) {
    Publish publish{*this};
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return Error("Failed to get playlist");
    if (pl->Status == "play") --Playing;
    if (pl->Status == "pause") return {};
    pl->Status = "pause";
    if (update()) return Error("Failed to update playlists");
    return {};
}

Error Playlists::StopPlaylist(int32_t id) {
    Publish publish{*this};
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return Error("Failed to get playlist");
    if (pl->Status == "play") --Playing;
    if (pl->Status != "idle") {
        pl->Status = "idle";
        if (update()) return Error("Failed to update playlists");
    }
    // The pointer check keeps a unique cuelist that was started later: stopping an earlier one
    // must not clear the newer one's place.
    if (pl->Unique && UniquePlaylist == pl) UniquePlaylist.reset();
    return {};
}

Error Playlists::StopAllPlaylists() {
    Publish publish{*this};
    Playing = 0;
    for (auto &kv : playlist_) kv.second->Status = "idle";
    if (update()) return Error("Failed to update playlists");
    UniquePlaylist.reset();
    return {};
}

// Leaves alone what is idle already and what a different known player started. The ids go to
// `idled` before the list is written, so they are there even when the write fails.
Error Playlists::IdleLostCuelists(const std::string &owner, std::vector<int32_t> &idled) {
    Publish publish{*this};
    idled.clear();
    for (auto &kv : playlist_) {
        Playlist &pl = *kv.second;
        if (pl.Status == "idle" || (!pl.playedBy.empty() && pl.playedBy != owner)) continue;
        pl.Status = "idle";
        if (UniquePlaylist.get() == &pl) UniquePlaylist.reset();
        idled.push_back(pl.Id);
    }
    // Only what was played since plays now, deleted cuelists included.
    int playing = 0;
    // Counted afresh instead of decremented, because the loop above idles paused cuelists too and
    // those were not in Playing. The bool adds 1 for each cuelist in "play".
    for (const auto &kv : playlist_) playing += kv.second->Status == "play";
    Playing = playing;
    if (idled.empty()) return {};
    if (update()) return Error("Failed to update playlists");
    return {};
}

// The conditional yields a reference to one of the two fields, so a single assignment serves both
// setters. The value is stored as given; no range is applied here.
Error Playlists::levelUpdate(int32_t id, int32_t value, bool brightness) {
    Publish publish{*this};
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return Error("Failed to get playlist");
    (brightness ? pl->Brightness : pl->SpeedBoost) = value;
    if (update()) return Error("Failed to update playlists");
    return {};
}

Error Playlists::SetPlaylistBrightness(int32_t id, int32_t value) { return levelUpdate(id, value, true); }

Error Playlists::SetPlaylistSpeedBoost(int32_t id, int32_t value) { return levelUpdate(id, value, false); }

// The zone set.

template <class Fn>
Error Playlists::eachCuelist(Fn fn, const char *failure) {
    for (auto &kv : playlist_) {
        Playlist &pl = *kv.second;
        // An unreadable effects file is left as it is.
        if (pl.effectsUnreadable()) continue;
        if (Error e = fn(pl)) {
            log::printf("[Playlists] %v", e);
            return Error(format("%s (id:%d)", failure, pl.Id));
        }
    }
    return {};
}

Error Playlists::InitializeZones(const std::vector<int32_t> &zoneIds) {
    // Replaces the set before the cuelists are visited, so AssignZone goes by the new zones even
    // if a cuelist fails below. Repeated ids collapse in the set, while the cuelists get the list
    // as passed.
    zones_ = std::set<int32_t>(zoneIds.begin(), zoneIds.end());
    return eachCuelist([&](Playlist &pl) { return pl.InitializeZones(zoneIds); }, "Failed to initialize zones");
}

// Only makes the id known to AssignZone. Unlike a removal, it has nothing to change in the
// cuelists.
Error Playlists::AddZone(int32_t id) {
    if (zones_.count(id)) return errorf("Zone already exists (id:%d)", id);
    zones_.insert(id);
    return {};
}

Error Playlists::RemoveZone(int32_t id) {
    if (!zones_.count(id)) return errorf("Zone does not exist (id:%d)", id);
    zones_.erase(id);
    return eachCuelist([&](Playlist &pl) { return pl.RemoveZone(id); }, "Failed to remove zone");
}

Error Playlists::RemoveAllZones() {
    zones_.clear();
    return eachCuelist([](Playlist &pl) { return pl.RemoveAllZones(); }, "Failed to remove all zones");
}

// Routes.

void Playlists::GetPlaylist(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    int32_t id = 0;
    // The route pattern admits digits only, so what fails here is size: 2147483647 is the largest
    // id that fits, and 2147483648 is refused.
    if (!parseId(r.var("key"), id)) return res.Send(500, "Cuelist ID has incorrect syntax");
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return res.Send(404, "Cuelist ID not found");
    res.SendJSON(cuelist::encodeEffects(pl->Effects));
}

// Decodes, writes, then reloads. The decoded effects serve only as a check; the file receives the
// body unchanged, and Reload brings it into memory. No Publish is needed because the status view
// carries no effects.
void Playlists::UpdatePlaylist(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    int32_t id = 0;
    if (!parseId(r.var("key"), id)) return res.Send(400, "Cuelist ID has incorrect syntax");
    if (Error e = r.readBody(http::kMaxBodyBytes)) return res.Send(400, "Can't read input data");
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return res.Send(404, "Cuelist ID not found");
    // Only a body that reads as an effects file replaces it.
    std::vector<Effect> decoded;
    if (Error e = cuelist::decodeEffects(r.body, decoded)) {
        log::printf("[Playlists::UpdatePlaylist] Body is not an effects file, nothing written (id:%d, err:%v)", id, e);
        return res.Send(500, "Failed to update playlist");
    }
    if (Error e = cuelist::writeFile(pl->Path, r.body)) {
        log::printf("[Playlists::UpdatePlaylist] %v", e);
        return res.Send(500, "Can't update file on filesystem");
    }
    if (Error e = pl->Reload()) {
        log::printf("[Playlists::UpdatePlaylist] %v", e);
        return res.Send(500, "Failed to update playlist");
    }
    IsUpdated = true;
    res.Finish();
}

namespace {
// Whether `file` (an absolute path) is the cue file `rel` of the data directory.
bool sameFile(const std::string &file, const std::string &rel) {
    // Compares the text of the paths after folding "." and "..", so "a/./b" equals "a/b". The disk
    // is not consulted: it works for a file that does not exist yet and does not follow symbolic
    // links.
    return std::filesystem::path(file).lexically_normal() ==
           std::filesystem::path(cuelist::dataPath(rel)).lexically_normal();
}
} // namespace

// With a null `pl` only recordings are stopped. A paused cuelist counts as in use and is stopped
// too. If stopping the player fails, the recording is left running and the caller must give up its
// delete.
Error Playlists::stopUsers(const Playlist *pl, const std::function<bool(const std::string &)> &into) {
    if (!users_) return {};
    if (pl && pl->Status != "idle")
        if (Error e = users_->StopPlaying(pl->Id)) return e;
    return users_->StopRecordingInto(into);
}

// Runs in a fixed order: stop the users, write the note, rewrite the list, remove the files. A
// crash between the steps leaves a note that RemoveLeftovers compares with the list at the next
// start.
void Playlists::DeletePlaylist(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    int32_t id = 0;
    if (!parseId(r.var("key"), id)) return res.Send(400, "Delete, Playlist ID has incorrect syntax");
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return res.Send(404, "Delete, Playlist ID didn't found");
    std::vector<std::string> cues;
    for (const Effect &e : pl->Effects) cues.push_back(e.Path);

    // Nothing of it plays or records once it is gone.
    const std::string own = std::filesystem::path(cuelist::dataPath("effects/" + std::to_string(id))).lexically_normal();
    if (Error e = stopUsers(pl.get(), [&](const std::string &file) {
            const std::string f = std::filesystem::path(file).lexically_normal();
            // The added slash keeps ids apart: for cuelist 1 the prefix ends in "effects/1/",
            // which "effects/12/a" does not match. Cue files outside this directory are caught by
            // the loop that follows.
            if (f.compare(0, own.size() + 1, own + "/") == 0) return true;
            for (const std::string &cue : cues)
                if (sameFile(file, cue)) return true;
            return false;
        })) {
        log::printf("[Playlists::DeletePlaylist] %v", e);
        return res.Send(500, "Failed to stop playlist");
    }

    // The note names what goes; the list file without the cuelist is the
    // point of no return; the files go after it.
    if (Error e = cuelist::writeDeleteNote(id, cues)) {
        log::printf("[Playlists::DeletePlaylist] %v", e);
        return res.Send(500, "Can't delete playlist items");
    }
    {
        Publish publish{*this};
        // Erased before the export because exportPlaylists encodes the map as it stands. If the
        // write fails, the cuelist is put back before Publish runs, so the status view does not
        // lose it.
        playlist_.erase(id);
        if (!listUnreadable_) {
            std::string data;
            Error e = exportPlaylists(data);
            if (!e) e = updatePlaylists(data);
            if (e) {
                playlist_[id] = pl;
                cuelist::dropDeleteNote(id);
                log::printf("[Playlists::DeletePlaylist] %v", e);
                return res.Send(500, "In playlist export after Delete");
            }
        }
        if (UniquePlaylist == pl) UniquePlaylist.reset();
    }
    // Waits until the list no longer names the cuelist: the failure path above puts the same
    // object back into use, so it must not be closed before that.
    pl->Close();
    pl->Items = 0;
    log::printf("Playlist with index %d deleted successfully", id);

    cuelist::DeleteStep step;
    if (Error e = cuelist::removeDeleted(id, cues, step)) {
        // The cuelist is gone; what is left of its files goes at the next start.
        log::printf("[Playlists::DeletePlaylist] %v", e);
        // `step` tells which part of the removal failed. The reply is 500 although the cuelist has
        // left the list, so repeating the request gets 404.
        switch (step) {
        case cuelist::DeleteStep::Directory: return res.Send(500, "Can't delete playlist directory");
        case cuelist::DeleteStep::File: return res.Send(500, "Can't delete playlist file");
        default: return res.Send(500, "Can't delete playlist items");
        }
    }
    res.Finish();
}

void Playlists::DeletePlaylistItem(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    int32_t id = 0, item = 0;
    if (!parseId(r.var("pl"), id)) return res.Send(400, "Delete, Playlist ID has incorrect syntax");
    if (!parseId(r.var("item"), item)) return res.Send(400, "Delete, Playlist item ID has incorrect syntax");
    std::shared_ptr<Playlist> pl;
    if (Get(id, pl)) return res.Send(404, "Delete, Playlist ID didn't found");
    // The effect that goes is the last with that id: a recording into its
    // cue file stops first.
    const Effect *gone = nullptr;
    for (const Effect &e : pl->Effects)
        if (e.Id == item) gone = &e;
    if (gone) {
        const std::string cue = gone->Path;
        // The null cuelist leaves playback alone; only a recording into this one cue file is
        // stopped. It must end before Remove, or it could go on writing into the file of an effect
        // that is gone.
        if (Error e = stopUsers(nullptr, [&](const std::string &file) { return sameFile(file, cue); })) {
            log::printf("[Playlists::DeletePlaylistItem] %v", e);
            return res.Send(404, "Delete, Playlist item could not be deleted");
        }
    }
    if (Error e = pl->Remove(item)) {
        log::printf("[Playlists::DeletePlaylistItem] %v", e);
        return res.Send(404, "Delete, Playlist item could not be deleted");
    }
    res.Finish();
}

namespace {
// Parses the zone route's numbers; false when one does not convert.
bool zoneArgs(const http::Request &r, std::initializer_list<const char *> names, std::vector<int32_t> &out) {
    for (const char *n : names) {
        int32_t v = 0;
        if (!parseId(r.var(n), v)) return false;
        out.push_back(v);
    }
    return true;
}
} // namespace

void Playlists::AssignZone(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    std::vector<int32_t> a;
    std::shared_ptr<Playlist> pl;
    // The order of the tests carries the data: zoneArgs fills `a`, Get fills `pl`, and only then
    // are both used. For "4,2,1,7" that is cuelist 4, effect 2, universe 1, zone 7, and zone 7
    // must be in zones_. Whichever test fails, the client sees the same 500.
    if (!zoneArgs(r, {"playlist", "effect", "universe", "zone"}, a) || Get(a[0], pl) || !zones_.count(a[3]) ||
        pl->AssignZone(a[1], a[2], a[3]))
        return res.Send(500, "Failed to assign zone");
    res.Finish();
}

void Playlists::UnassignZone(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    std::vector<int32_t> a;
    std::shared_ptr<Playlist> pl;
    // Carries no zone number, so zones_ is not consulted. The short circuit again keeps a[0] and
    // pl from being used before they are filled.
    if (!zoneArgs(r, {"playlist", "effect", "universe"}, a) || Get(a[0], pl) || pl->UnassignZone(a[1], a[2]))
        return res.Send(500, "Failed to unassign zone");
    res.Finish();
}

void Playlists::SkipUniverse(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    std::vector<int32_t> a;
    std::shared_ptr<Playlist> pl;
    if (!zoneArgs(r, {"playlist", "effect", "universe"}, a) || Get(a[0], pl) || pl->SkipUniverse(a[1], a[2]))
        return res.Send(500, "Failed to skip universe");
    res.Finish();
}

// Encodes what is in memory, not the file on disk; after a failed read of the list file the two
// differ.
void Playlists::List(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    std::string data;
    if (exportPlaylists(data)) return res.Send(500, "In playlist export");
    res.SendJSON(data);
}

// The body is written as received and Load then rebuilds the store from it, so a 500 from that
// last step comes after the file has been replaced. A body that does not decode changes nothing.
void Playlists::Update(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    if (Error e = r.readBody(http::kMaxBodyBytes)) return res.Send(400, "Can't read input data");
    // Only a body that reads as a list file replaces it: the cuelists stay.
    std::vector<Playlist> decoded;
    if (Error e = cuelist::decodeList(r.body, decoded)) {
        log::printf("[Playlists::Update] Body is not a list file, nothing written (err:%v)", e);
        return res.Send(500, "Can't reload updated playlist from file");
    }
    if (Error e = updatePlaylists(r.body)) {
        log::printf("[Playlists::Update] %v", e);
        return res.Send(500, "Can't update file on filesystem");
    }
    if (Error e = Load()) {
        log::printf("[Playlists::Update] %v", e);
        return res.Send(500, "Can't reload updated playlist from file");
    }
    log::line("Need playlists reload in client side");
    res.Finish();
}

void Playlists::RegisterKeyRoutes(http::Router &api) {
    // The handlers keep a plain `this`, so the store has to outlive the router it registers with.
    auto bind = [this](void (Playlists::*m)(http::ResponseWriter &, http::Request &)) {
        return http::api_sync([this, m](http::ResponseWriter &w, http::Request &r) { (this->*m)(w, r); });
    };
    api.handle("GET", "/pl/{key:[0-9]+}", bind(&Playlists::GetPlaylist));
    api.handle("POST", "/pl/{key:[0-9]+}", bind(&Playlists::UpdatePlaylist));
    api.handle("DELETE", "/pl/{key:[0-9]+}", bind(&Playlists::DeletePlaylist));
}

void Playlists::RegisterRoutes(http::Router &api) {
    // Unlike `bind` above, this leaves api_sync to the individual route, because the import, the
    // export and the marker query are registered without it.
    auto call = [this](void (Playlists::*m)(http::ResponseWriter &, http::Request &)) {
        return [this, m](http::ResponseWriter &w, http::Request &r) { (this->*m)(w, r); };
    };
    api.handle("DELETE", "/pl/{pl:[0-9]+}/{item:[0-9]+}", http::api_sync(call(&Playlists::DeletePlaylistItem)));
    api.handle("PUT", "/pl/assign-zone/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+},{zone:[0-9]+}",
               http::api_sync(call(&Playlists::AssignZone)));
    api.handle("PUT", "/pl/unassign-zone/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+}",
               http::api_sync(call(&Playlists::UnassignZone)));
    api.handle("PUT", "/pl/skip-universe/{playlist:[0-9]+},{effect:[0-9]+},{universe:[0-9]+}",
               http::api_sync(call(&Playlists::SkipUniverse)));
    api.handle("GET", "/playlists", http::api_sync(call(&Playlists::List)));
    api.handle("POST", "/playlists", http::api_sync(call(&Playlists::Update)));
    // The import streams its body into the upload file itself, within the
    // same 200 MiB cap that maxBytes gives, before it takes the API lock.
    // The import takes the API lock itself once the upload is in.
    api.handle("POST", "/playlists/import", call(&Playlists::Import)).streamBody();
    api.handle("GET", "/playlists/export", call(&Playlists::Export));
    api.handle("PUT", "/playlists/usb-import/{usb_import:true|false}", http::api_sync(call(&Playlists::SetUSBImport)));
    api.handle("GET", "/playlists/usb-import", call(&Playlists::GetUSBImport));
}

} // namespace vx
