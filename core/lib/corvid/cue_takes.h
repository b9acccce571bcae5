#pragma once
// Takes (cue files while the recorder writes them) that a power cut left unfinished.
// The recorder names the take it records in a marker file of the data directory and
// holds a lock on the take's descriptor until the take is on the card; the server and
// the recorder, when they start, cut the take the marker names back to its last whole
// record, unless a recorder still holds it. Only a take of the takes directory is ever
// cut (take_directory.h): a marker that names anything else touches nothing.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvid {
namespace takes {

// The marker file of a data directory.
std::string marker_in(const std::string& data_dir);

// Where the whole records of a cue file of `size` bytes end, read through fd; -1 (errno
// set) when a read fails. A whole record is the first datagram's ArtDmx packet at
// offset 0, or an 18-byte ArtOemVfpsNs timing record (OpCode 0x00FE) followed by a
// whole ArtDmx packet: 18 header bytes and Length (at most 512) slots. The scan reads
// from the end backwards and the last whole record found decides: bytes behind its
// ArtDmx packet (a torn record, zeros the file system left, bytes a sender added behind
// its last packet) are not whole, and what lies before it is not examined, since a take
// is written and synced in order and a cut tears only its end.
// The first `durable` bytes are known to be on the card as written. Behind them, where
// the file ends in zeros, the file system may have filled what never reached the card
// with zeros from a block boundary (`block` bytes): a last record that reaches past
// such a boundary into those zeros is taken as torn.
std::int64_t whole_length(int fd, std::uint64_t size, std::uint64_t block = 4096,
                          std::uint64_t durable = 0);

// Notes in the take (an extended attribute) that its first `bytes` are on the card; a
// later sync makes the note itself durable. The note belongs to the recording that the
// marker names with `token`: one left from an earlier recording into the same file is
// never taken for this one's. False (errno set) when the file system keeps no such note.
bool note_durable(int fd, const std::string& token, std::uint64_t bytes);
// The bytes noted for `token`; 0 when there is no note, or one of another recording.
std::uint64_t durable_of(int fd, const std::string& token);
// Drops the note (the take has ended whole).
void forget_durable(int fd);
// A new token for a recording.
std::string new_token();

enum class Repair {
    Whole,   // nothing behind the last whole record
    Cut,     // cut back to the last whole record
    Busy,    // a recorder holds it: left as it is
    Missing, // no such regular file
    Refused, // the marker names no take of the takes directory: nothing touched
    Failed   // a read, the cut or its sync failed
};
struct Outcome
{
    std::string path;
    Repair result = Repair::Missing;
    std::uint64_t size = 0; // bytes before the repair
    std::uint64_t kept = 0; // bytes after it
    int error = 0;          // errno of a failure
};

// Taken by the recorder on a take's descriptor for as long as it writes and syncs it;
// false when another holds it.
bool lock_for_recording(int fd);

// A sync call, answering 0 on success like ::fsync (which is used when none is given).
using SyncCall = std::function<int(int fd)>;
// Flushes the directory `dir` with `sync`; false (errno set) on failure.
bool sync_directory(const std::string& dir, const SyncCall& sync = SyncCall());

// Names `take`, recorded under `token`, in the marker: written whole into a temporary
// file beside it, flushed, renamed over it, its directory flushed. False (errno set)
// on failure.
bool mark(const std::string& marker, const std::string& take, const std::string& token);
// The same in its two steps, each one flush, so that a take that ends between them
// needs no more: stage_mark writes the temporary file and flushes it; place_mark renames
// it over the marker and flushes the marker's directory (true in *renamed once the
// marker names the take); drop_staged_mark removes a temporary file never placed.
bool stage_mark(const std::string& marker, const std::string& take, const std::string& token,
                const SyncCall& sync = SyncCall());
bool place_mark(const std::string& marker, const SyncCall& sync = SyncCall(),
                bool* renamed = nullptr);
void drop_staged_mark(const std::string& marker);
// Drops the marker (the take it names is on the card).
void unmark(const std::string& marker);
// Repairs the take the marker names, if any and if it is a take of the takes directory
// of the marker's data directory; one that is not comes back Refused, untouched. The
// note of what a repair kept stands while the marker does, so that the recorder's
// repair after the server's keeps the same bytes. With `drop`, the marker goes
// afterwards unless its take is busy or its repair failed, so a later start tries
// again; once it is gone from the card, the take's note goes too.
// `fixed_takes` names takes outside the takes directory that the caller alone knows
// (the server's pixel-map grab); a marker naming one of them goes with its repair.
std::vector<Outcome> repair_marked(const std::string& marker, bool drop,
                                   const std::vector<std::string>& fixed_takes = {});

} // namespace takes
} // namespace corvid
