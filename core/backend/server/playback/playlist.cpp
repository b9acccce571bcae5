/*
 * Keeps the effects of a cuelist in memory and in step with its JSON file. GetEffects reads the
 * file on first use; the edits then work on the Effects vector, and all but RemoveAll end in
 * UpdateEffects, which writes the whole list back. A failed read empties the list and sets
 * effectsUnreadable_, which blocks that write. Nothing here takes a lock.
 */
#include "playback/playlist.h"

#include "util/app.h"
#include "util/files.h"
#include "util/format.h"
#include "util/json.h"
#include "util/syslog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace cuelist {
namespace {

// Decodes an array of records: every element starts from the record's
// defaults and takes the members present (the file's defaults come from the
// member initialisers, so absent keys keep them).
template <class T>
Error decodeArray(const std::string &text, std::vector<T> &out) {
    // Cleared first and filled only at the end, so a failure in any record leaves out empty rather
    // than half filled.
    out.clear();
    json::Json j;
    try {
        if (Error e = json::parse(text, j)) return e;
    } catch (const std::exception &ex) {
        return Error(std::string("json: ") + ex.what());
    }
    if (j.is_null()) return {};
    if (!j.is_array()) return errorf("json: cannot unmarshal %s into value of type array", json::detail::kindName(j));
    std::vector<T> list;
    list.reserve(j.size());
    std::size_t i = 0;
    for (const auto &el : j) {
        T rec;
        if (!el.is_null() && !el.is_object())
            return errorf("json: cannot unmarshal %s into value [%d] of type object", json::detail::kindName(el),
                          static_cast<int64_t>(i));
        if (Error e = json::decodeValue(el, rec)) return e;
        list.push_back(std::move(rec));
        ++i;
    }
    out = std::move(list);
    return {};
}

} // namespace

Error decodeList(const std::string &text, std::vector<Playlist> &out) { return decodeArray(text, out); }

Error decodeEffects(const std::string &text, std::vector<Effect> &out) { return decodeArray(text, out); }

std::string encodeList(const std::vector<const Playlist *> &list) {
    json::Json a = json::Json::array();
    for (const Playlist *p : list) a.push_back(json::toJson(*p));
    return json::dump(a);
}

std::string encodeEffects(const std::vector<Effect> &effects) { return json::encode(effects); }

std::string dataPath(const std::string &rel) { return app::dataDir() + "/" + rel; }

Error writeFile(const std::string &rel, const std::string &data) {
    return files::writeAtomic(dataPath(rel), data, 0644);
}

std::string logText(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    // Read as unsigned so that bytes from 0x80 up pass unchanged. A line feed (0x0a) becomes \x0a,
    // and a backslash is doubled so that a literal \x0a in the input stays distinct from it.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Error removeCueFile(const std::string &rel) {
    // Elements of the path; "." and empty ones are dropped.
    std::vector<std::string> parts;
    bool unsafe = rel.empty() || rel[0] == '/';
    std::size_t i = 0;
    // With i <= size a trailing slash yields one last empty part. For example, cues//7/./a.bin
    // becomes cues, 7 and a.bin.
    while (!unsafe && i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string part = rel.substr(i, j - i);
        if (part == "..") unsafe = true;
        else if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    // Two parts are the minimum, so effects or cues itself is refused as a target.
    if (!unsafe && (parts.size() < 2 || (parts[0] != "effects" && parts[0] != "cues"))) unsafe = true;
    if (unsafe) {
        log::printf("[Playlist] Cue file path refused, nothing removed: %s", logText(rel));
        return {};
    }
    int dir = ::open(app::dataDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errorf("remove %s: %s", rel, std::strerror(errno));
    // Opens one directory per step because O_NOFOLLOW covers only the last part of a path. The
    // parent is closed before next is checked, so the early returns leave no descriptor open.
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        int next = ::openat(dir, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(dir);
        if (next < 0) {
            if (err == ENOENT) return {}; // already gone
            if (err == ELOOP || err == ENOTDIR) {
                log::printf("[Playlist] Cue file path leaves the data directory, nothing removed: %s",
                            logText(rel));
                return {};
            }
            return errorf("remove %s: %s", rel, std::strerror(err));
        }
        dir = next;
    }
    struct stat st {};
    Error result;
    // The entry is examined without following a link, and unlinkat removes a link itself, not its
    // target. A file that vanishes between the two calls gives ENOENT and still counts as removed.
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) result = errorf("remove %s: %s", rel, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        log::printf("[Playlist] Cue file path names a directory, nothing removed: %s", logText(rel));
    } else if (::unlinkat(dir, parts.back().c_str(), 0) != 0 && errno != ENOENT) {
        result = errorf("remove %s: %s", rel, std::strerror(errno));
    }
    ::close(dir);
    return result;
}

} // namespace cuelist

Error Playlist::Create() {
    if (scheduler) scheduler->ResetAll();
    // Makes the next GetEffects read the new file, which also refreshes effectsUnreadable_.
    is_loaded = false;
    Error e = cuelist::writeFile(Path, "[]");
    if (e) log::printf("Can't create playlist file, err :%s", e);
    return e;
}

Error Playlist::Exists() const {
    struct stat st {};
    if (::lstat(cuelist::dataPath(Path).c_str(), &st) != 0)
        return errorf("stat %s: %s", cuelist::dataPath(Path), std::strerror(errno));
    return {};
}

void Playlist::Close() {
    if (scheduler) scheduler->ResetAll();
    // is_loaded keeps its value, so on a loaded cuelist GetEffects now gives an empty list until
    // Reload reads the file.
    Effects.clear();
}

Error Playlist::GetEffects(std::vector<Effect> *&out) {
    Items = static_cast<int32_t>(Effects.size());
    Error e;
    if (!is_loaded) {
        e = loadEffects();
        // Set even after a failed read: the caller gets that error once, and later calls return
        // the empty list without one until the file is read anew.
        is_loaded = true;
    }
    out = &Effects;
    return e;
}

Error Playlist::loadEffects() {
    Effects.clear();
    std::string text;
    Error e = files::read(cuelist::dataPath(Path), text);
    if (!e) e = cuelist::decodeEffects(text, Effects);
    if (e) Effects.clear();
    effectsUnreadable_ = static_cast<bool>(e);
    Items = static_cast<int32_t>(Effects.size());
    return e;
}

Error Playlist::Reload() {
    Effects.clear();
    is_loaded = false;
    Error first = loadEffects();
    // Set before ReSchedule, so a GetEffects made from there uses this read. The schedule is set
    // up again even when the read failed.
    is_loaded = true;
    Error sched = ReSchedule();
    return first ? first : sched;
}

Error Playlist::ReSchedule() { return scheduler ? scheduler->ReSchedule(*this) : Error(); }

// An unreadable list counts as not scheduled, and times on later effects are not looked at.
bool Playlist::IsScheduled() {
    std::vector<Effect> *effects = nullptr;
    if (GetEffects(effects)) return false;
    if (effects->empty()) return false;
    return !effects->front().StartTime.empty() || !effects->front().StopTime.empty();
}

// Writes what memory holds without loading it first. The effects must have been read before, or
// the still empty list would replace the file.
Error Playlist::UpdateEffects() {
    if (effectsUnreadable_)
        return errorf("effects file %s could not be read; it is left as it is", Path);
    return cuelist::writeFile(Path, cuelist::encodeEffects(Effects));
}

Error Playlist::Remove(int32_t effectId) {
    std::size_t idx = Effects.size();
    // Searched from the back, so with ids 7, 3, 7 a call for 7 finds index 2. idx stays at size()
    // when nothing matches.
    for (std::size_t i = Effects.size(); i-- > 0;) {
        if (Effects[i].Id == effectId) {
            idx = i;
            break;
        }
    }
    if (idx == Effects.size()) return errorf("Playlist item with id: %d not found", effectId);
    // The cue file goes first: if that fails, the record remains and the call can be repeated.
    if (Error e = cuelist::removeCueFile(Effects[idx].Path)) return e;
    Effects.erase(Effects.begin() + static_cast<std::ptrdiff_t>(idx));
    Items = static_cast<int32_t>(Effects.size());
    return UpdateEffects();
}

// Stops at the first failure with all records still in place; a repeat passes over files already
// gone. The effects file is not rewritten here.
Error Playlist::RemoveAll() {
    for (const Effect &e : Effects) {
        if (Error err = cuelist::removeCueFile(e.Path)) return err;
    }
    Effects.clear();
    Items = 0;
    return {};
}

// Takes the first effect with the id, unlike Remove, which takes the last. If the write fails, the
// new zone stays in memory.
Error Playlist::setZone(int32_t effectId, int32_t universeId, int32_t zone) {
    Effect *eff = nullptr;
    for (Effect &e : Effects) {
        if (e.Id == effectId) {
            eff = &e;
            break;
        }
    }
    if (!eff) {
        log::printf("Effect does not exist (id:%d)", effectId);
        return Error("Failed to retrieve effect");
    }
    Universe *uni = nullptr;
    for (Universe &u : eff->Universes) {
        if (u.id == universeId) {
            uni = &u;
            break;
        }
    }
    if (!uni) {
        log::printf("Universe does not exist (id:%d)", universeId);
        return Error("Failed to retrieve universe");
    }
    uni->zone = zone;
    if (Error e = UpdateEffects()) {
        log::printf("[Playlist] %v", e);
        return Error("Failed to update effects");
    }
    return {};
}

Error Playlist::AssignZone(int32_t effectId, int32_t universeId, int32_t zoneId) {
    return setZone(effectId, universeId, zoneId);
}

Error Playlist::UnassignZone(int32_t effectId, int32_t universeId) { return setZone(effectId, universeId, -1); }

Error Playlist::SkipUniverse(int32_t effectId, int32_t universeId) { return setZone(effectId, universeId, -2); }

namespace {
// Sets each zone that drop selects to -1, and writes the file even when none was selected.
template <class Pred>
Error clearZones(Playlist &pl, Pred drop) {
    for (Effect &e : pl.Effects)
        for (Universe &u : e.Universes)
            if (drop(u.zone)) u.zone = -1;
    if (Error e = pl.UpdateEffects()) {
        log::printf("[Playlist] %v", e);
        return Error("Failed to update effects");
    }
    return {};
}
} // namespace

// Clears zones that no longer exist and keeps the negative marks. With zoneIds 1 and 2, universes
// in zones 2, 5 and -2 end up as 2, -1 and -2; an empty zoneIds clears every assigned zone.
Error Playlist::InitializeZones(const std::vector<int32_t> &zoneIds) {
    return clearZones(*this, [&](int32_t z) {
        if (z < 0) return false;
        for (int32_t id : zoneIds)
            if (id == z) return false;
        return true;
    });
}

Error Playlist::RemoveZone(int32_t zoneId) {
    return clearZones(*this, [&](int32_t z) { return z == zoneId; });
}

Error Playlist::RemoveAllZones() {
    return clearZones(*this, [](int32_t z) { return z >= 0; });
}

} // namespace vx
