#pragma once

// Cuelist records and the cuelist files: playlists/playlists.json (one record
// per cuelist) and playlists/<id>.json (one record per effect). The server
// writes both compactly, keys in the order of the fields() lists below.

#include "util/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// Zone assignment of one recorded universe.
struct Universe {
    int32_t id = 0;    // universe as recorded (0-based port-address)
    int32_t zone = 0; // zone id; -1 not assigned; -2 skipped (not sent)
};

template <class V>
void fields(V &v, Universe &u) {
    v("id", u.id);
    v("zone", u.zone);
}

// One effect (cue) of a cuelist. The member initialisers are the values an
// absent key leaves.
struct Effect {
    int32_t Id = 0;
    std::string Path; // cue file, relative to the data directory
    std::string Name;
    std::string Type;
    int32_t Fps = 0;
    int32_t Ppf = -1;
    int32_t Timeout = 0;
    int32_t Uniceil = -1;
    std::optional<std::vector<std::string>> Outputs; // absent: written back as null
    std::vector<Universe> Universes;
    std::string StartTime;
    std::string StopTime;
    int32_t Repeat = 0;
    std::string RepeatMonth;
    int32_t Sort = 0;
};

template <class V>
void fields(V &v, Effect &e) {
    v("Id", e.Id);
    v("path", e.Path);
    v("name", e.Name);
    v("type", e.Type);
    v("fps", e.Fps);
    v("ppf", e.Ppf);
    v("timeout", e.Timeout);
    v("uniceil", e.Uniceil);
    v("outputs", e.Outputs);
    v("universes", e.Universes);
    v("StartTime", e.StartTime);
    v("StopTime", e.StopTime);
    v("repeat", e.Repeat);
    v("repeatMonth", e.RepeatMonth);
    v("sort", e.Sort);
}

class Playlist;

// The scheduled jobs of one cuelist. The scheduler gives Playlists a factory
// (Playlists::SetSchedulerFactory); without one a cuelist has no jobs.
class CuelistJobs {
public:
    virtual ~CuelistJobs() = default;
    // Sets the stored schedule up again (after every read of the effects).
    virtual Error ReSchedule(Playlist &pl) = 0;
    // Stops and drops every job.
    virtual void ResetAll() = 0;
};

// One cuelist: the list-file record, then what lives only in memory.
class Playlist {
public:
    int32_t Id = 0;
    std::string Name;
    int32_t Items = 0;
    std::string Icon;
    bool Loop = true;
    std::string Status = "idle";
    int32_t Brightness = 100;
    int32_t SpeedBoost = 0;
    bool Unique = true;
    std::string StartTime; // always written empty
    std::string StopTime;  // always written empty
    int32_t Repeat = 0;    // always written 0
    std::string RepeatMonth;

    std::string Path;            // playlists/<Id>.json, relative to the data directory
    std::vector<Effect> Effects; // in file order
    bool is_loaded = false;
    std::unique_ptr<CuelistJobs> scheduler;
    // Unique bus name of the player that took its last play (empty when not
    // known): when that player leaves the bus, the cuelist ends.
    std::string playedBy;
    // Its last play came from its schedule, not from a user or a trigger.
    bool playedBySchedule = false;

    // Writes "[]" as the effects file.
    Error Create();
    // Error when the effects file has no directory entry.
    Error Exists() const;
    // Stops the jobs and empties the effects.
    void Close();
    // The effects, read from the file first when not loaded; sets Items.
    Error GetEffects(std::vector<Effect> *&out);
    // Empties the effects, reads the effects file and sets Items.
    Error loadEffects();
    // Reads the effects anew, then sets the stored schedule up again.
    Error Reload();
    // The cuelist has effects and its first one a start or stop time.
    bool IsScheduled();
    // Writes all effects as the effects file.
    Error UpdateEffects();
    // Removes the last effect with this id and its cue file.
    Error Remove(int32_t effectId);
    // Removes the cue file of every effect, then the effects.
    Error RemoveAll();
    Error AssignZone(int32_t effectId, int32_t universeId, int32_t zoneId);
    Error UnassignZone(int32_t effectId, int32_t universeId);
    Error SkipUniverse(int32_t effectId, int32_t universeId);
    // Zone clean-up over every universe entry, then UpdateEffects.
    Error InitializeZones(const std::vector<int32_t> &zoneIds);
    Error RemoveZone(int32_t zoneId);
    Error RemoveAllZones();
    // Sets the stored schedule up again through the scheduler (none: nothing).
    Error ReSchedule();

    // True while the last read of the effects file failed: the file is then
    // left as it is (never replaced by what memory holds) until a read succeeds.
    bool effectsUnreadable() const { return effectsUnreadable_; }

private:
    Error setZone(int32_t effectId, int32_t universeId, int32_t zone);
    bool effectsUnreadable_ = false;
};

// The list-file record as it is read and written.
template <class V>
void fields(V &v, Playlist &p) {
    v("Id", p.Id);
    v("Name", p.Name);
    v("Items", p.Items);
    v("Icon", p.Icon);
    v("Loop", p.Loop);
    v("Status", p.Status);
    v("Brightness", p.Brightness);
    v("SpeedBoost", p.SpeedBoost);
    v("Unique", p.Unique);
    v("startTime", p.StartTime);
    v("stopTime", p.StopTime);
    v("repeat", p.Repeat);
    v("repeatMonth", p.RepeatMonth);
}

namespace cuelist {

// Reads a list file's text: an array of records (a lone null is an empty
// array); absent keys keep the record defaults. Not JSON, another JSON type, a
// member of the wrong type or a number with a fraction or outside 32 bits fails
// the whole read.
Error decodeList(const std::string &text, std::vector<Playlist> &out);
// Reads an effects file's text by the same rules.
Error decodeEffects(const std::string &text, std::vector<Effect> &out);

// Compact texts: records in the given order, keys in field order.
std::string encodeList(const std::vector<const Playlist *> &list);
std::string encodeEffects(const std::vector<Effect> &effects);

// Full path of a name relative to the data directory.
std::string dataPath(const std::string &rel);

// Writes a cuelist file whole (temporary file, flush, rename; mode 0644).
Error writeFile(const std::string &rel, const std::string &data);

// Removes a cue file given by an effect's path. The path must be relative,
// hold no ".." element and lie under effects/ or cues/ of the data directory,
// reached without following links; an unsafe path removes nothing and is
// logged (success, so the effect record can go). A missing file counts as
// removed.
Error removeCueFile(const std::string &rel);

// Removes effects/<id> of the data directory with everything in it (a missing
// one is no failure), never following a link: a linked effects/ or a link
// inside is removed as a link or left alone.
Error removeEffectsDir(int32_t id);

} // namespace cuelist
} // namespace vx
