/*
 * Carries out the file side of deleting a cuelist and finishes it at start-up if it was cut short.
 * The caller writes the note, takes the cuelist out of the list file and then calls
 * removeDeleted(), which drops the note last. settleDeletes() finds the notes that remain by their
 * file names and compares their ids with the list.
 */
#include "playback/cuelist_delete.h"

#include "playback/playlist.h"
#include "util/app.h"
#include "util/files.h"
#include "util/format.h"
#include "util/json.h"
#include "util/number.h"
#include "util/syslog.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace vx::cuelist {
namespace {

// The cue files have to be in the note because the effects that name them may already be gone when
// the removal is tried again.
struct DeleteNote {
    int32_t Id = 0;
    std::vector<std::string> cues;
};

template <class V>
void fields(V &v, DeleteNote &n) {
    v("Id", n.Id);
    v("cues", n.cues);
}

// The note lies in the data directory itself, beside none of the directories
// an archive carries.
const char *const kNoteHead = ".delete-";
const char *const kNoteTail = ".json";

std::string noteName(int32_t id) { return kNoteHead + std::to_string(id) + kNoteTail; }

// The cuelist id of a note's name; false when `entry` is not one.
bool noteId(const std::string &entry, int32_t &id) {
    const std::size_t head = std::strlen(kNoteHead), tail = std::strlen(kNoteTail);
    // The length test leaves room for at least one character between head and tail, so the two
    // cannot overlap.
    if (entry.size() <= head + tail || entry.compare(0, head, kNoteHead) != 0 ||
        entry.compare(entry.size() - tail, tail, kNoteTail) != 0)
        return false;
    const std::string digits = entry.substr(head, entry.size() - head - tail);
    // Building the name again admits only the one spelling noteName() gives: ".delete-7.json" is a
    // note, ".delete-007.json" is not.
    return parseInt32(digits, id) && noteName(id) == entry;
}

Error removeEffectsFile(int32_t id) {
    const std::string path = dataPath("playlists/" + std::to_string(id) + ".json");
    // A missing file counts as success, so that a second run gets past what the first one removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return errorf("remove playlists/%d.json: %s", id, std::strerror(errno));
    return {};
}

} // namespace

Error writeDeleteNote(int32_t id, const std::vector<std::string> &cues) {
    DeleteNote note{id, cues};
    return files::writeAtomic(dataPath(noteName(id)), json::encode(note), 0644);
}

// A failure is only logged: the note that stays is settled at the next start.
void dropDeleteNote(int32_t id) {
    if (::unlink(dataPath(noteName(id)).c_str()) != 0 && errno != ENOENT)
        log::printf("[Playlists] Can't remove %s: %s", noteName(id), std::strerror(errno));
}

Error removeDeleted(int32_t id, const std::vector<std::string> &cues, DeleteStep &failed) {
    // Set first, so that `failed` has a value on success too.
    failed = DeleteStep::None;
    for (const std::string &cue : cues) {
        if (Error e = removeCueFile(cue)) {
            failed = DeleteStep::Cues;
            return e;
        }
    }
    if (Error e = removeEffectsDir(id)) {
        failed = DeleteStep::Directory;
        return e;
    }
    if (Error e = removeEffectsFile(id)) {
        failed = DeleteStep::File;
        return e;
    }
    // Must come last, since without the note nothing would finish a removal that broke off.
    dropDeleteNote(id);
    return {};
}

void settleDeletes(const std::set<int32_t> *listed) {
    const std::string dir = app::dataDir();
    // The names are read in full before any note is handled, because handling one removes files
    // from this same directory.
    std::vector<std::string> notes;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) notes.push_back(e->d_name);
        ::closedir(d);
    }
    for (const std::string &entry : notes) {
        int32_t id = 0;
        if (!noteId(entry, id)) continue;
        if (!listed) {
            log::printf("[Playlists] The list file can't be read; the delete of cuelist %d waits", id);
            continue;
        }
        // Still listed means the list file was not rewritten, so the cuelist is whole and its
        // files must stay.
        if (listed->count(id)) {
            log::printf("[Playlists] Cuelist %d was not deleted: it is still listed", id);
            dropDeleteNote(id);
            continue;
        }
        std::string text;
        DeleteNote note;
        Error e = files::read(dataPath(entry), text);
        if (!e) e = json::decode(text, note);
        if (e) {
            // A note is written whole or not at all; one that does not read is
            // not this system's.
            log::printf("[Playlists] Unreadable %s left as it is: %v", entry, e);
            continue;
        }
        DeleteStep step;
        // An error keeps this note for the next start and does not hold up the other ones.
        if (Error re = removeDeleted(id, note.cues, step))
            log::printf("[Playlists] Deleted cuelist %d: %v", id, re);
        else
            log::printf("[Playlists] Files of deleted cuelist %d removed", id);
    }
    // Temporaries of note writes killed before their rename.
    files::removeLeftovers(dir, [](const std::string &entry) {
        int32_t id = 0;
        // Cuts the first character and everything from the last dot off the temporary's name; what
        // remains must be a note's name, so other writers' temporaries are left alone.
        return files::isTemp(entry) && noteId(entry.substr(1, entry.rfind('.') - 1), id);
    });
}

} // namespace vx::cuelist
