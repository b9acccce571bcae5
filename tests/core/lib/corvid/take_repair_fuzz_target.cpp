/*
 * Checks the repair of recorded takes against damaged markers, notes and take files. check()
 * splits an input into these three parts, writes them into a temporary data directory, and runs
 * the repair first as the server starts it and then as the recorder does, comparing the files
 * around each run. What the repair may do is worked out separately, from the marker's path and
 * from reading the take forward. An empty result means that the rules held; otherwise the text
 * says which one broke. The directory is shared by successive calls, so they must not overlap.
 */
#include "take_repair_fuzz_target.h"

#include "artnet_fixtures.h"

#include <corvid/cue_takes.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace take_repair_fuzz {

namespace {

// Divides an input into marker, note and take. Only the first two count, so the take's bytes may
// contain the same text.
const std::string kSeparator = "|~|";
// Ties a note to a marker: noted() accepts a note only if it begins with the token the marker
// gives.
const std::string kToken = "0123456789abcdef";
const char* const kNote = "user.vomira.durable";
// The length is given because the text contains zero bytes, at which a plain C string would end:
// seven letters, a zero and a two-byte code make 10.
const std::string kDmxId("Art-Net\0\x00\x50", 10);
const std::string kTimingId("Art-Net\0\xFE\x00", 10);

// Truncates an existing file instead of replacing it, so the inode stays and the fixture's hard
// link still leads to the same file after each reset. Returns false if not all bytes were written.
bool write_file(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may take fewer bytes than asked for, so it continues from where the last call stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == bytes.size();
}

// O_NOFOLLOW makes a symbolic link in the file's place count as unreadable, so a file swapped for
// a link shows up as a difference.
bool read_file(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // 0 is the end of the file; a negative value is a read error, after which out may hold only
    // the first part.
    return n == 0;
}

// A file as the checks compare it: its bytes and its note ("" when it has none).
struct State
{
    // False when the file is missing or unreadable, which keeps a deleted file apart from an empty
    // one.
    bool read = false;
    std::string bytes;
    std::string note;
    bool operator==(const State& o) const { return read == o.read && bytes == o.bytes && note == o.note; }
    bool operator!=(const State& o) const { return !(*this == o); }
};

// Takes the note without following a link. A note longer than the buffer counts as none; reset()
// writes at most 255 bytes, so its own notes fit.
State state_of(const std::string& path)
{
    State s;
    s.read = read_file(path, s.bytes);
    char note[512];
    const ssize_t n = ::lgetxattr(path.c_str(), kNote, note, sizeof note);
    if (n > 0)
        s.note.assign(note, static_cast<std::size_t>(n));
    return s;
}

// Callback for nftw. ::remove deletes files as well as empty directories, and a nonzero result
// ends the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// The data directory with its takes and the traps a damaged marker may name, in a
// temporary directory whose file system keeps the take's note.
struct Fixture
{
    // Not empty when the fixture could not be built; check() then returns this text without trying
    // a repair.
    std::string error;
    std::string root, data, takes, marker;
    // take and other are the two files a marker may rightly name. The remaining ones must survive
    // every input unchanged.
    std::string take, other, state, outside, deeper, cue;
    std::vector<std::string> files; // every regular file, each compared after a repair
    std::string other_bytes;

    Fixture()
    {
        std::vector<std::string> bases;
        if (const char* t = std::getenv("TMPDIR"); t && *t)
            bases.push_back(t);
        bases.push_back("/tmp");
        bases.push_back("/dev/shm");
        // Tries the candidates in order and keeps the first directory that accepts a user extended
        // attribute, since some file systems do not.
        for (const std::string& base : bases) {
            std::string pattern = base + "/take-repair-XXXXXX";
            if (!::mkdtemp(pattern.data()))
                continue;
            char real[PATH_MAX];
            // Resolves links in the base path. named_take() rejects a path with any link on it, so
            // an unresolved root would make it reject both takes.
            if (!::realpath(pattern.c_str(), real)) {
                ::rmdir(pattern.c_str());
                continue;
            }
            const std::string probe = std::string(real) + "/probe";
            // Setting an attribute on a real file is the test itself.
            const bool notes = write_file(probe, "") && ::setxattr(probe.c_str(), kNote, "x", 1, 0) == 0;
            ::unlink(probe.c_str());
            if (notes) {
                root = real;
                break;
            }
            ::rmdir(real);
        }
        if (root.empty()) {
            error = "no temporary directory here keeps user extended attributes (the take's note)";
            return;
        }
        data = root + "/data";
        takes = data + "/effects";
        marker = corvid::takes::marker_in(data);
        take = takes + "/1/take";
        other = takes + "/3/old";
        state = data + "/cfg/frontend.json";
        outside = root + "/outside/1/take";
        deeper = takes + "/1/sub/take";
        cue = data + "/cues/1/take";
        files = {take, other, state, outside, deeper, cue};
        bool ok = true;
        // Parents come before their children, because mkdir creates one level only. The chained ok
        // stops at the first failure, which leaves errno for the message below.
        for (const std::string& d : {data, data + "/cfg", takes, takes + "/1", takes + "/1/sub", takes + "/3",
                                     takes + "/4", data + "/cues", data + "/cues/1", root + "/outside",
                                     root + "/outside/1"})
            ok = ok && ::mkdir(d.c_str(), 0755) == 0;
        ok = ok && write_file(state, "{\"FrontendModuleName\":\"zavereve\"}");
        // The traps inside the takes directory: a link to the state file, a linked directory that
        // leads out of the data directory, a second name for the state file, and a pipe, on which
        // a plain open for reading would wait for a writer.
        ok = ok && ::symlink("../../cfg/frontend.json", (takes + "/1/link").c_str()) == 0;
        ok = ok && ::symlink("../../outside/1", (takes + "/2").c_str()) == 0;
        ok = ok && ::link(state.c_str(), (takes + "/1/hard").c_str()) == 0;
        ok = ok && ::mkfifo((takes + "/1/fifo").c_str(), 0644) == 0;
        if (!ok)
            error = "cannot lay out the data directory in " + root + ": " + std::strerror(errno);
        // Two packets with a timing record between them, then 700 zero bytes that belong to no
        // record, so a repair of this take has something to cut.
        other_bytes = fixtures::dmx(0, 1, 512, 3) + fixtures::vfpsns(25000000) + fixtures::dmx(1, 2, 512, 4) +
                      std::string(700, '\0');
    }
    ~Fixture()
    {
        // FTW_DEPTH visits a directory's contents before the directory, which must be empty to be
        // removed. FTW_PHYS removes the links themselves instead of walking through them.
        if (!root.empty())
            ::nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Every file as the input wants it: the take's bytes, the note on both takes.
    bool reset(const std::string& take_bytes, const std::string& note)
    {
        bool ok = true;
        // All files are written anew, not just the take, so damage done by one input cannot be
        // blamed on the next. The old note is removed too.
        for (const std::string& f : files) {
            if (f == take)
                ok = ok && write_file(f, take_bytes);
            else if (f == other)
                ok = ok && write_file(f, other_bytes);
            else if (f == state)
                ok = ok && write_file(f, "{\"FrontendModuleName\":\"zavereve\"}");
            else
                ok = ok && write_file(f, other_bytes);
            ::removexattr(f.c_str(), kNote);
        }
        // An empty note means no attribute at all, not an empty one.
        if (!note.empty())
            for (const std::string& f : {take, other})
                ok = ok && ::setxattr(f.c_str(), kNote, note.data(), note.size(), 0) == 0;
        return ok;
    }
};

// Built on the first call and kept for the whole process, so the directory is laid out once and
// removed at exit.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Replaces placeholders by the fixture's paths, which are known only at run time, and %L by the
// take's size. For example, "%E/1/link" becomes the takes directory followed by "/1/link". An
// unknown letter or a final '%' is copied as it stands, and inserted text is not expanded again.
std::string expand(const std::string& text, const Fixture& f, const std::string& take_bytes)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            const char c = text[i + 1];
            const std::string* with = nullptr;
            // Declared outside the branches because the pointer may refer to it until the text is
            // appended.
            std::string size;
            if (c == 'T')
                with = &f.take;
            else if (c == 'O')
                with = &f.other;
            else if (c == 'S')
                with = &f.state;
            else if (c == 'D')
                with = &f.data;
            else if (c == 'E')
                with = &f.takes;
            else if (c == 'L')
                with = &(size = std::to_string(take_bytes.size()));
            if (with) {
                out += *with;
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The take a whole marker names: one of the two takes, reached by a path without "."
// or ".." and without a link on the way; "" for anything else. (The fixture's root is
// a real path, so a link anywhere on the way is one the marker put there.)
std::string named_take(const std::string& marker_text, const Fixture& f, std::string& token)
{
    // Without a newline the marker was not written to its end and names nothing, even if the path
    // looks complete.
    const std::size_t newline = marker_text.find('\n');
    if (newline == std::string::npos)
        return "";
    const std::string line = marker_text.substr(0, newline);
    const std::size_t blank = line.find(' ');
    // A blank at the very start would mean an empty token.
    if (blank == std::string::npos || blank == 0)
        return "";
    token = line.substr(0, blank);
    const std::string path = line.substr(blank + 1);
    // A zero byte would end the path early in the system calls, which would then look at a
    // different name than the one compared here.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return "";
    std::string walked;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string element = path.substr(at, end - at);
        at = end + 1;
        // Doubled and trailing slashes are passed over, so they do not stop a path from naming a
        // take.
        if (element.empty())
            continue;
        if (element == "." || element == "..")
            return "";
        walked += "/" + element;
        struct stat st {};
        // Each step is looked at by itself, because a check of the full path alone would follow
        // links in the directories before the last element.
        if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return "";
    }
    struct stat named {};
    if (::stat(walked.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return "";
    // Compares device and inode instead of text, so another spelling of the path still matches,
    // while the hard link to the state file does not. The fixture's own spelling is returned, as
    // check() uses it as a key.
    for (const std::string& t : {f.take, f.other}) {
        struct stat st {};
        if (::stat(t.c_str(), &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino)
            return t;
    }
    return "";
}

// The end of a whole ArtDmx packet at `at` of b, 0 when there is none.
std::size_t dmx_end(const std::string& b, std::size_t at)
{
    // A packet has 18 bytes before its slots; with fewer left there is not even a length to read.
    if (at + 18 > b.size() || b.compare(at, kDmxId.size(), kDmxId) != 0)
        return 0;
    // The length stands high byte first: 02 00 is 512, so a packet at 0 ends at 18 + 512 = 530.
    const std::size_t length = static_cast<unsigned char>(b[at + 16]) << 8 | static_cast<unsigned char>(b[at + 17]);
    return length <= 512 && at + 18 + length <= b.size() ? at + 18 + length : 0;
}

// Whether b is empty or ends with a whole record: the first datagram's packet at 0, or
// a packet behind a timing record.
bool ends_whole(const std::string& b)
{
    if (b.empty())
        return true;
    if (dmx_end(b, 0) == b.size())
        return true;
    // q is where a last packet might start. It begins at 18 to leave room for the 18-byte timing
    // record that must stand before it.
    for (std::size_t q = 18; q + 18 <= b.size(); ++q)
        if (dmx_end(b, q) == b.size() && b.compare(q - 18, kTimingId.size(), kTimingId) == 0)
            return true;
    return false;
}

// The take read forward as the recorder writes it: the ends of its whole records, and
// whether an Art-Net id lies inside one of them (where a record's slots hold another's
// bytes, the repair, which reads back from the end, may take them for a record).
struct Forward
{
    // 0 is always among the ends, since a take cut down to nothing is whole too.
    std::vector<std::size_t> ends{0};
    bool foreign_ids = false;
};

Forward read_forward(const std::string& b)
{
    Forward f;
    std::vector<std::size_t> starts;
    std::size_t e = dmx_end(b, 0);
    // Without a whole packet at the start, the only end is 0.
    if (e == 0)
        return f;
    starts.push_back(0);
    f.ends.push_back(e);
    // A timing record counts only together with the packet behind it. After a first packet ending
    // at 530, another with 512 slots moves the end to 530 + 18 + 530 = 1078; a timing record alone
    // leaves it at 530.
    for (;;) {
        if (e + 18 > b.size() || b.compare(e, kTimingId.size(), kTimingId) != 0)
            break;
        const std::size_t next = dmx_end(b, e + 18);
        if (next == 0)
            break;
        starts.push_back(e);
        starts.push_back(e + 18);
        e = next;
        f.ends.push_back(e);
    }
    const std::string id("Art-Net\0", 8);
    std::size_t allowed = 0;
    // Both the found ids and the starts ascend, so one pass is enough. An id that is not at a
    // start lies inside a record. Ids at or beyond e are outside the whole records and do not
    // matter.
    for (std::size_t at = b.find(id); at != std::string::npos && at < e; at = b.find(id, at + 1)) {
        while (allowed < starts.size() && starts[allowed] < at)
            ++allowed;
        if (allowed == starts.size() || starts[allowed] != at) {
            f.foreign_ids = true;
            break;
        }
    }
    return f;
}

// The bytes a note of `token` puts on the card, -1 when it is none of that token.
long long noted(const std::string& note, const std::string& token)
{
    // The form is token, one blank, then at least one digit.
    if (note.size() <= token.size() + 1 || note.compare(0, token.size(), token) != 0 || note[token.size()] != ' ')
        return -1;
    const std::string digits = note.substr(token.size() + 1);
    // The limit of 15 digits keeps stoll from overflowing and throwing.
    if (digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(digits);
}

// Describes the first outcome only, for use in failure texts.
std::string describe(const std::vector<corvid::takes::Outcome>& out)
{
    if (out.empty())
        return "no outcome";
    const auto& o = out[0];
    return "outcome " + std::to_string(static_cast<int>(o.result)) + " for " + vxfuzz::escaped(o.path, 200) +
           " (" + std::to_string(o.kept) + " of " + std::to_string(o.size) + " bytes kept, errno " +
           std::to_string(o.error) + ")";
}

} // namespace

std::vector<std::string> seeds()
{
    const std::string d0 = fixtures::dmx(0, 1, 512, 7);
    const std::string t = fixtures::vfpsns(25000000);
    const std::string whole = d0 + t + fixtures::dmx(1, 2, 24, 9) + t + fixtures::dmx(2, 3, 512, 11);
    // Fills up to just before offset 4096. With packets of 530 bytes and timing records of 18 it
    // stops at 3818, so the next packet starts at 3836 and ends at 4366, across that offset.
    std::string lead = d0;
    while (lead.size() < 4096 - 548)
        lead += t + fixtures::dmx(1, 1, 512, 5);
    // A whole packet whose slots are zero from 199 on. Its end looks like an unwritten tail, yet
    // the length field says that it belongs to the record.
    const std::string dark = fixtures::dmx(0, 4, 512, 13).substr(0, 18 + 199) + std::string(512 - 199, '\0');
    const std::string dark_across = lead + t + dark;
    const std::string m = kToken + " %T\n";
    const std::string s = kSeparator;
    // The first six name the take and vary its tail and note. The next names the other take, the
    // following ones the traps, and the last two spoil the marker itself, by leaving out the
    // newline and the token.
    return {
        m + s + s + whole,
        m + s + s + whole + t.substr(0, 12),
        m + s + kToken + " 600" + s + whole + std::string(2100, '\0'),
        m + s + kToken + " %L" + s + dark_across,
        m + s + s + dark_across + t + dark.substr(0, 40),
        m + s + kToken + " 9" + s + whole + t + fixtures::dmx(0, 4, 512, 13).substr(0, 300),
        kToken + " %O\n" + s + s + whole + t,
        kToken + " %S\n" + s + s + whole + t,
        kToken + " %E/1/../../cfg/frontend.json\n" + s + s + whole + t,
        kToken + " %E/1/link\n" + s + s + whole + t,
        kToken + " %E/2/take\n" + s + s + whole + t,
        kToken + " %E/1/hard\n" + s + s + whole + t,
        kToken + " %E/1\n" + s + s + whole + t,
        kToken + " %E/1/fifo\n" + s + s + whole + t,
        kToken + " %D/cues/1/take\n" + s + s + whole + t,
        kToken + " %T" + s + s + whole + t,
        " %T\n" + s + s + whole + t,
    };
}

std::vector<std::string> tokens()
{
    // Pieces with a meaning to the path, marker or record parsing. The two-byte strings are packet
    // lengths, 512 and 24. Strings with zero bytes need their length given.
    return {"%T", "%O", "%S", "%D", "%E", "%L", "/", "//", "/..", "/.", "\n", " ", kSeparator, kToken + " ",
            kDmxId, kTimingId, std::string("\x02\x00", 2), std::string("\x00\x18", 2), std::string(64, '\0')};
}

std::string check(const std::string& input)
{
    Fixture& f = fixture();
    if (!f.error.empty())
        return f.error;
    const std::size_t first = input.find(kSeparator);
    // A missing separator is no error: without any, the whole input is the marker; with one, the
    // rest is the note and the take is empty.
    const std::size_t second = first == std::string::npos ? first : input.find(kSeparator, first + kSeparator.size());
    const std::string take_bytes =
        second == std::string::npos ? std::string() : input.substr(second + kSeparator.size());
    const std::string marker_text = expand(input.substr(0, first), f, take_bytes);
    const std::string note =
        first == std::string::npos
            ? std::string()
            : expand(input.substr(first + kSeparator.size(),
                                  second == std::string::npos ? std::string::npos
                                                              : second - first - kSeparator.size()),
                     f, take_bytes);
    // The marker is written again for each input, because a successful recorder run removes it.
    if (!f.reset(take_bytes, note.substr(0, 255)) || !write_file(f.marker, marker_text))
        return std::string("cannot write the fixture's files: ") + std::strerror(errno);

    std::map<std::string, State> before;
    for (const std::string& file : f.files)
        before[file] = state_of(file);
    std::string token;
    // Worked out before the repair runs, because it looks at the files on disk.
    const std::string named = named_take(marker_text, f, token);
    const std::string what = named.empty() ? "a marker that names no take" : "a marker naming " + named;

    // The server's start.
    const std::vector<corvid::takes::Outcome> server = corvid::takes::repair_marked(f.marker, false);
    std::map<std::string, State> after;
    for (const std::string& file : f.files)
        after[file] = state_of(file);
    // When no take is named, named is empty and equals none of the files, so every one of them
    // must be unchanged.
    for (const std::string& file : f.files)
        if (file != named && after[file] != before[file])
            return what + ": the server's start changed " + file + "; " + describe(server);
    std::string marker_now;
    // The server must leave the marker for the recorder's start, which reads it again.
    if (!read_file(f.marker, marker_now) || marker_now != marker_text)
        return what + ": the server's start changed the marker";
    using corvid::takes::Repair;
    // No outcome at all is accepted as well; what counts is that none claims a repair.
    if (named.empty()) {
        for (const auto& o : server)
            if (o.result != Repair::Refused && o.result != Repair::Missing)
                return what + ": the server's start answered " + describe(server);
    } else {
        const std::string& was = before[named].bytes;
        const std::string& kept = after[named].bytes;
        // Exactly one outcome, whose sizes must agree with the files as they were and as they are
        // now.
        if (server.size() != 1 || (server[0].result != Repair::Whole && server[0].result != Repair::Cut) ||
            server[0].kept != kept.size() || server[0].size != was.size())
            return what + ": the server's start answered " + describe(server) + " for a take of " +
                   std::to_string(was.size()) + " bytes, left " + std::to_string(kept.size());
        // A repair may shorten the take but never alter the bytes it keeps.
        if (kept.size() > was.size() || was.compare(0, kept.size(), kept) != 0)
            return what + ": the kept take is no prefix of the take (" + std::to_string(kept.size()) + " of " +
                   std::to_string(was.size()) + " bytes)";
        if (!ends_whole(kept))
            return what + ": the kept take (" + std::to_string(kept.size()) + " bytes) ends in no whole record";
        const Forward fw = read_forward(was);
        // With an id inside a record's slots, the forward and backward readings may differ for
        // good reason, so the stricter checks below are left out.
        if (!fw.foreign_ids) {
            bool boundary = false;
            for (std::size_t e : fw.ends)
                boundary = boundary || e == kept.size();
            // Within the part that reads whole from the front, the cut must fall on one of the
            // ends. A longer result is allowed, since ends_whole() has already checked how it
            // ends.
            if (kept.size() <= fw.ends.back() && !boundary)
                return what + ": the kept take (" + std::to_string(kept.size()) +
                       " bytes) ends inside a whole record of the take";
            const long long durable = noted(before[named].note, token);
            if (durable >= 0) {
                // The last record end that the note covers. With ends at 0, 530, 590 and 1138 and
                // a note of 600, it is 590, so a repair that keeps only 530 bytes has lost noted
                // data.
                std::size_t floor = 0;
                for (std::size_t e : fw.ends)
                    if (e <= static_cast<unsigned long long>(durable))
                        floor = e;
                if (kept.size() < floor)
                    return what + ": the note put " + std::to_string(durable) + " bytes on the card, " +
                           std::to_string(floor) + " of them whole records, but only " +
                           std::to_string(kept.size()) + " were kept";
            }
        }
    }

    // The recorder's start, after the server's.
    const std::vector<corvid::takes::Outcome> recorder = corvid::takes::repair_marked(f.marker, true);
    std::map<std::string, State> last;
    for (const std::string& file : f.files)
        last[file] = state_of(file);
    for (const std::string& file : f.files) {
        if (file != named && last[file] != before[file])
            return what + ": the recorder's start changed " + file + "; " + describe(recorder);
    }
    if (!named.empty()) {
        // The second repair must find nothing left to cut, and must therefore answer Whole even if
        // the first one answered Cut.
        if (last[named].bytes != after[named].bytes)
            return what + ": the recorder's start changed the take the server's had repaired (" +
                   std::to_string(after[named].bytes.size()) + " bytes, then " +
                   std::to_string(last[named].bytes.size()) + "); " + describe(recorder);
        if (recorder.size() != 1 || recorder[0].result != Repair::Whole)
            return what + ": the recorder's start answered " + describe(recorder);
        // The note has to go with the marker, or it would still state a size for a take that is
        // already settled.
        if (!last[named].note.empty())
            return what + ": the take keeps a note after the recorder's repair: " + vxfuzz::escaped(last[named].note);
    }
    struct stat st {};
    // The marker must be gone even when it named no take, or each later start would meet it again.
    if (::lstat(f.marker.c_str(), &st) == 0)
        return what + ": the recorder's start left the marker; " + describe(recorder);

    // A later start finds nothing to do.
    if (!corvid::takes::repair_marked(f.marker, true).empty())
        return what + ": a start without a marker repaired something";
    // Compared with the state after the recorder's run, because a named take may rightly differ
    // from its first state.
    for (const std::string& file : f.files)
        if (state_of(file) != last[file])
            return what + ": a start without a marker changed " + file;
    return "";
}

} // namespace take_repair_fuzz
