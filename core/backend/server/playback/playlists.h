#pragma once

// The cuelist store: the server's cuelists with their effects, loaded from and
// written back to the cuelist files (playlist.h), its HTTP routes, the status
// updates the player control makes, the zone set, and the cuelist archives
// (export, import, USB-import marker).
//
// Every caller that reads or changes the store holds the API lock, but for the
// status route: it reads the status view, a copy that each change publishes,
// so it never waits for a locked handler.

#include "http/request.h"
#include "http/router.h"
#include "playback/archive.h"
#include "playback/playlist.h"
#include "util/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vx {

// What the archive import needs of the renderer registry and the zones; the
// components that own them implement it (wired with Playlists::SetPeers).
class ImportPeers {
public:
    virtual ~ImportPeers() = default;
    // Stops every cuelist in the active renderer; `noActive` is set when no
    // renderer is active.
    virtual Error StopActiveRenderer(bool &noActive) = 0;
    // Loads the zones again (ids to the store, init_zones to the renderers).
    virtual Error LoadZones() = 0;
};

// What plays or records the cuelists; the player control and the recorder
// client implement it (wired with Playlists::SetUsers). A delete calls it
// first, so that nothing of what it removes plays or records afterwards.
class CuelistUsers {
public:
    virtual ~CuelistUsers() = default;
    // Stops cuelist `id`, which plays or pauses, as the stop route does.
    virtual Error StopPlaying(int32_t id) = 0;
    // Stops the recording, as the stop route does, when it writes into a
    // file (absolute path) that `into` accepts.
    virtual Error StopRecordingInto(const std::function<bool(const std::string &file)> &into) = 0;
};

// What the status route shows of the store.
struct StatusView {
    struct Cuelist {
        int32_t Id = 0;
        int32_t Brightness = 0;
        int32_t SpeedBoost = 0;
        std::string Status;
    };
    int Playing = 0;
    std::vector<Cuelist> cuelists; // no fixed order
};

class Playlists {
public:
    Playlists();
    ~Playlists();

    // The cuelist files changed since the status route last looked (it reads
    // and clears it without the API lock).
    std::atomic<bool> IsUpdated{true};
    int Playing = 0;
    std::shared_ptr<Playlist> UniquePlaylist;

    // The status view as the last change left it; needs no lock.
    std::shared_ptr<const StatusView> statusView() const;

    // (Re)builds the store from the cuelist files.
    // Start-up, before Load: settles what a crash split, an import's switch
    // (finished or undone) and a cuelist delete (whole or gone); then removes
    // what killed writes left, the temporaries of the list and cuelist files
    // and the archive routes' upload, staging directories and archive files.
    // Only then: an import receives its upload without the API lock.
    void RemoveLeftovers();
    Error Load();
    // The cuelist, or "Playlist does not exist (id:%d)".
    Error Get(int32_t id, std::shared_ptr<Playlist> &out) const;
    // Calls fn for every cuelist (no fixed order); stops at the first error.
    Error Enumerate(const std::function<Error(Playlist &)> &fn);
    // Number of cuelists.
    std::size_t size() const { return playlist_.size(); }

    // Status and level updates of the player control.
    Error PlayPlaylist(int32_t id);
    Error PausePlaylist(int32_t id);
    Error StopPlaylist(int32_t id);
    Error StopAllPlaylists();
    Error SetPlaylistBrightness(int32_t id, int32_t value);
    Error SetPlaylistSpeedBoost(int32_t id, int32_t value);
    // The active renderer's player `owner` (a unique bus name) left the bus:
    // every cuelist it played or paused becomes idle, as at its end (the
    // player is not called: it is gone), and so does every playing or paused
    // cuelist whose player is not known; their ids go to `idled`.
    Error IdleLostCuelists(const std::string &owner, std::vector<int32_t> &idled);

    // The zone set.
    Error InitializeZones(const std::vector<int32_t> &zoneIds);
    Error AddZone(int32_t id);
    Error RemoveZone(int32_t id);
    Error RemoveAllZones();
    const std::set<int32_t> &zones() const { return zones_; }

    // All cuelist records as the list file's text.
    Error exportPlaylists(std::string &out) const;
    // Writes the list file and sets IsUpdated.
    Error updatePlaylists(const std::string &data);
    // exportPlaylists, then updatePlaylists.
    Error update();

    // Makes the jobs of every new cuelist (the scheduler sets it).
    void SetSchedulerFactory(std::function<std::unique_ptr<CuelistJobs>(Playlist &)> f) {
        schedulerFactory_ = std::move(f);
    }
    void SetPeers(ImportPeers *peers) { peers_ = peers; }
    void SetUsers(CuelistUsers *users) { users_ = users; }
    // Directory where archives are built and unpacked (the device's fixed data
    // directory; tests point it elsewhere).
    void SetArchiveDir(const std::string &dir) { archiveDir_ = dir; }
    const std::string &ArchiveDir() const { return archiveDir_; }
    // Cap on the unpacked size of an imported archive (bytes); 0: the default.
    void SetImportSizeCap(uint64_t bytes) { importCap_ = bytes; }

    // Routes of the store.
    void GetPlaylist(http::ResponseWriter &w, http::Request &r);
    void UpdatePlaylist(http::ResponseWriter &w, http::Request &r);
    void DeletePlaylist(http::ResponseWriter &w, http::Request &r);
    void DeletePlaylistItem(http::ResponseWriter &w, http::Request &r);
    void AssignZone(http::ResponseWriter &w, http::Request &r);
    void UnassignZone(http::ResponseWriter &w, http::Request &r);
    void SkipUniverse(http::ResponseWriter &w, http::Request &r);
    void List(http::ResponseWriter &w, http::Request &r);
    void Update(http::ResponseWriter &w, http::Request &r);
    // Routes of the archives.
    void Import(http::ResponseWriter &w, http::Request &r);
    void Export(http::ResponseWriter &w, http::Request &r);
    void SetUSBImport(http::ResponseWriter &w, http::Request &r);
    void GetUSBImport(http::ResponseWriter &w, http::Request &r);

    // Archive steps of the import.
    Error checkImportFile();
    Error extractImportFile();
    std::string importFilePath() const { return archiveDir_ + "/import.tar.gz"; }

    // Registers the store's routes (the three /pl/{key} routes) ...
    void RegisterKeyRoutes(http::Router &api);
    // ... and, after the group icon upload, the others with the archive routes.
    void RegisterRoutes(http::Router &api);

private:
    // Publishes the status view when the change that made it ends.
    struct Publish;
    void publishView();
    template <class Fn>
    Error eachCuelist(Fn fn, const char *failure);
    Error levelUpdate(int32_t id, int32_t value, bool brightness);
    std::vector<const Playlist *> ordered() const;
    // Stops what plays cuelist `pl` and what records into a file that `into` accepts.
    Error stopUsers(const Playlist *pl, const std::function<bool(const std::string &)> &into);

    std::unordered_map<int32_t, std::shared_ptr<Playlist>> playlist_;
    std::set<int32_t> zones_;
    // The last read of the list file failed: the list is not rewritten.
    bool listUnreadable_ = false;
    std::function<std::unique_ptr<CuelistJobs>(Playlist &)> schedulerFactory_;
    ImportPeers *peers_ = nullptr;
    CuelistUsers *users_ = nullptr;
    std::string archiveDir_ = "/opt/vomira/data";
    uint64_t importCap_ = 0;
    archive::Listing checked_; // members of the upload that passed the check
    std::mutex importMu_;      // one archive import at a time
    mutable std::mutex viewMu_;
    std::shared_ptr<const StatusView> view_;
};

} // namespace vx
