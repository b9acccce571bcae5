/*
 * Vets a gzip-compressed tar before anything is unpacked, then moves the unpacked entries that
 * passed into place. walk() reads the stream in 512-byte blocks, decodes the headers with
 * number(), checksumOk(), paxRecords() and nameOk(), and records names and kinds in a Listing.
 * moveChecked() later takes that Listing and lets moveAt() leave out whatever it does not hold
 * with the same kind. The Listing is complete only when walk() returns Ok; after another verdict
 * it holds what was found up to the failure.
 */
#include "playback/archive.h"

#include "util/files.h"
#include "util/format.h"
#include "util/syslog.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace vx::archive {
namespace {

constexpr std::size_t kBlock = 512;

struct GzFile {
    gzFile f = nullptr;
    ~GzFile() {
        if (f) gzclose(f);
    }
};

// Reads exactly n bytes; false at the end of the stream or on an error.
bool readExact(gzFile f, unsigned char *buf, std::size_t n, bool &corrupt) {
    // gzread may return fewer bytes than asked, so the loop gathers them until n are there.
    // `corrupt` is set here but not cleared, so the caller starts it at false.
    std::size_t got = 0;
    while (got < n) {
        int r = gzread(f, buf + got, static_cast<unsigned>(n - got));
        if (r < 0) {
            corrupt = true;
            return false;
        }
        if (r == 0) {
            // A return of 0 means either a clean end or a file cut off inside the gzip data; the
            // code from gzerror tells them apart. At a clean end the result is false with
            // `corrupt` untouched.
            int code = 0;
            gzerror(f, &code);
            if (code != Z_OK && code != Z_STREAM_END) corrupt = true;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A numeric header field: octal text, or base-256 when the first byte has its
// high bit set. False when it does not read.
bool number(const unsigned char *p, std::size_t n, uint64_t &out) {
    out = 0;
    if (p[0] & 0x80) {
        if (p[0] != 0x80) return false; // negative or too large
        for (std::size_t i = 1; i < n; ++i) {
            // The next shift by 8 would push the top byte out of the 64 bits, so a value that
            // already uses it is refused.
            if (out >> 56) return false;
            out = (out << 8) | p[i];
        }
        return true;
    }
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    // A field of nothing but spaces and NULs holds no number and fails, rather than reading as 0.
    // "0000644" and a NUL give 6*64 + 4*8 + 4 = 420.
    bool digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Below 2^60 a multiplication by 8 still fits in 64 bits.
        if (out >> 60) return false;
        out = out * 8 + static_cast<uint64_t>(p[i] - '0');
        digits = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return false;
    return digits;
}

// A header text field ends at its first NUL, or fills all n bytes and has none, so the length is
// bounded by n.
std::string field(const unsigned char *p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char *>(p), len);
}

// The checksum is the sum of all 512 header bytes, with its own eight bytes at 148 to 155 counted
// as spaces. An all-zero block fails here because its checksum field has no digits, so walk() must
// test for zero blocks first.
bool checksumOk(const unsigned char *h) {
    uint64_t want = 0;
    if (!number(h + 148, 8, want)) return false;
    uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == want;
}

// Checks a member name; on success `clean` is the name without a trailing "/".
bool nameOk(const std::string &name, std::string &clean, std::string &why) {
    // One character is kept, so that "/" stays as it is and is refused below as absolute, while
    // "effects/" becomes "effects".
    clean = name;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (clean.empty() || clean[0] == '/') {
        why = "absolute or empty member name";
        return false;
    }
    std::size_t i = 0;
    bool first = true;
    // Goes through the elements between slashes. For "zones/a.json", i = 0 and j = 5 give "zones",
    // then i = 6 and j = 12 give "a.json", and i = 13 ends the loop. Two slashes in a row give an
    // empty element, which is refused.
    while (i <= clean.size()) {
        std::size_t j = clean.find('/', i);
        if (j == std::string::npos) j = clean.size();
        const std::string part = clean.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") {
            why = "member name with an empty, \".\" or \"..\" element";
            return false;
        }
        // Only the first element is held against the four directories; the later ones may have any
        // name but the three refused above.
        if (first && part != "playlists" && part != "effects" && part != "zones" && part != "cues") {
            why = "member outside playlists/, effects/, zones/ and cues/";
            return false;
        }
        first = false;
        i = j + 1;
    }
    return true;
}

// Applies the records of a pax extended header ("len key=value\n").
bool paxRecords(const std::string &data, std::string &path, bool &hasPath, uint64_t &size, bool &hasSize) {
    // `len` counts the whole record: its own digits, the space, the text and the newline. "13
    // path=cues\n" is 2 + 1 + 9 + 1 = 13 bytes, so the next record starts at i + 13. Of two
    // records with the same key the later one wins.
    std::size_t i = 0;
    while (i < data.size()) {
        if (data[i] == '\0') break;
        std::size_t sp = data.find(' ', i);
        if (sp == std::string::npos) return false;
        uint64_t len = 0;
        for (std::size_t k = i; k < sp; ++k) {
            // The comparison of `len` with the data size stops a long run of digits before the
            // multiplication can overflow.
            if (data[k] < '0' || data[k] > '9' || len > data.size()) return false;
            len = len * 10 + static_cast<uint64_t>(data[k] - '0');
        }
        // Between i and sp there are only digits, so a newline as the record's last byte must lie
        // behind the space. That keeps the length passed to substr below from going negative and
        // wrapping.
        if (len == 0 || i + len > data.size() || data[i + len - 1] != '\n') return false;
        std::string rec = data.substr(sp + 1, i + len - 1 - (sp + 1));
        std::size_t eq = rec.find('=');
        if (eq == std::string::npos) return false;
        std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (key == "path") {
            path = value.substr(0, value.find('\0')); // tar reads it up to a NUL
            hasPath = true;
        } else if (key == "size") {
            size = 0;
            // Nineteen digits fit in 64 bits whatever they are, so the loop needs no overflow
            // test.
            if (value.empty() || value.size() > 19) return false;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                size = size * 10 + static_cast<uint64_t>(c - '0');
            }
            hasSize = true;
        } else if (key == "linkpath" || key.rfind("GNU.sparse", 0) == 0) {
            // These keys would make the member a link or give its data another layout, neither of
            // which walk() follows, so the whole header is refused. Other unknown keys are passed
            // over.
            return false;
        }
        i += len;
    }
    return true;
}

// Member data fills whole blocks: 0 stays 0, 1 becomes 512, 512 stays 512 and 513 becomes 1024.
uint64_t padded(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

} // namespace

Verdict walk(const std::string &gzPath, const Limits &limits, Listing &out, std::string &why) {
    out = Listing{};
    // With O_NOFOLLOW a symbolic link as the last part of the path makes the open fail.
    int fd = ::open(gzPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("open: ") + std::strerror(errno);
        return Verdict::Corrupt;
    }
    GzFile gz;
    // Once gzdopen succeeds the stream owns the descriptor and gzclose closes it; only on failure
    // must it be closed by hand.
    gz.f = gzdopen(fd, "rb");
    if (!gz.f) {
        ::close(fd);
        why = "gzip stream cannot be opened";
        return Verdict::Corrupt;
    }
    gzbuffer(gz.f, 65536);
    // A file that is not gzip data would be read through as it is.
    {
        // pread leaves the file offset alone, so the first gzread still starts at byte 0.
        unsigned char magic[2];
        int n = ::pread(fd, magic, 2, 0);
        if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
            why = "not gzip data";
            return Verdict::Corrupt;
        }
    }

    unsigned char h[kBlock];
    std::vector<unsigned char> skip(65536);
    bool corrupt = false;
    uint64_t members = 0;
    // What an 'L' or 'x' header says is kept here until the next real member uses it; the flags
    // tell whether each value is set.
    std::string longName, paxPath;
    bool hasLong = false, hasPaxPath = false, hasPaxSize = false;
    uint64_t paxSize = 0;
    int zeroBlocks = 0;

    // Adds to the unpacked total and tells whether it is still within the limit; a maxBytes of 0
    // means no limit. For member data it is called before the reading, so an oversized claim is
    // refused without decompressing that data.
    auto account = [&](uint64_t n) {
        out.bytes += n;
        return limits.maxBytes == 0 || out.bytes <= limits.maxBytes;
    };
    auto skipData = [&](uint64_t n) {
        while (n > 0) {
            std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(n, skip.size()));
            if (!readExact(gz.f, skip.data(), chunk, corrupt)) return false;
            n -= chunk;
        }
        return true;
    };

    for (;;) {
        if (!readExact(gz.f, h, kBlock, corrupt)) {
            why = corrupt ? "gzip stream is corrupt or truncated" : "tar stream ends without its end marker";
            return Verdict::Corrupt;
        }
        if (!account(kBlock)) {
            why = "unpacked size beyond the limit";
            return Verdict::Refused;
        }
        bool zero = true;
        for (unsigned char c : h)
            if (c) {
                zero = false;
                break;
            }
        if (zero) {
            // Two zero blocks in a row end the archive. The count is not set back, since a header
            // after a single zero block is refused below.
            if (++zeroBlocks == 2) break;
            continue;
        }
        if (zeroBlocks) {
            why = "lone zero block inside the tar stream";
            return Verdict::Corrupt;
        }
        if (!checksumOk(h)) {
            why = "tar header checksum mismatch";
            return Verdict::Corrupt;
        }
        uint64_t size = 0;
        if (!number(h + 124, 12, size)) {
            why = "unreadable member size";
            return Verdict::Corrupt;
        }
        const char type = static_cast<char>(h[156]);
        if (type == 'L' || type == 'x') {
            // A long name or extended header for the next member.
            if (size > 65536) {
                why = "oversized extended header";
                return Verdict::Refused;
            }
            if (!account(padded(size))) {
                why = "unpacked size beyond the limit";
                return Verdict::Refused;
            }
            // The size is at most 65536 here, which bounds this allocation. The padding is read
            // along with the data so that the next read starts at a header.
            std::vector<unsigned char> data(static_cast<std::size_t>(padded(size)));
            if (!data.empty() && !readExact(gz.f, data.data(), data.size(), corrupt)) {
                why = "gzip stream is corrupt or truncated";
                return Verdict::Corrupt;
            }
            std::string text(reinterpret_cast<const char *>(data.data()), static_cast<std::size_t>(size));
            if (type == 'L') {
                // tar reads the name up to its NUL in the whole block, past the size.
                longName = field(data.data(), data.size());
                hasLong = true;
            } else if (!paxRecords(text, paxPath, hasPaxPath, paxSize, hasPaxSize)) {
                why = "refused extended header";
                return Verdict::Refused;
            }
            continue;
        }
        // The size from the extended header takes the place of the header's own, and must do so
        // before the data is skipped, or the next header would be looked for at the wrong offset.
        if (hasPaxSize) size = paxSize;
        std::string name;
        // The pax path goes before the long name, and that before the header's name field, which
        // holds 100 bytes at most.
        if (hasPaxPath) name = paxPath;
        else if (hasLong) name = longName;
        else {
            name = field(h, 100);
            // POSIX ustar keeps a prefix; the GNU format uses those bytes otherwise.
            if (std::memcmp(h + 257, "ustar\0" "00", 8) == 0) {
                // The literal in the test is split in two because "\000" in one piece would be
                // read as a single octal escape. With the prefix "effects/7" and the name "a.json"
                // the member is "effects/7/a.json".
                std::string prefix = field(h + 345, 155);
                if (!prefix.empty()) name = prefix + "/" + name;
            }
        }
        // The extended values hold for one member only; kept any longer they would rename or
        // resize the following ones.
        hasLong = hasPaxPath = hasPaxSize = false;
        if (++members > limits.maxMembers) {
            why = "too many members";
            return Verdict::Refused;
        }
        char kind = 0;
        // A regular member whose name ends with "/" is an old-style directory:
        // tar unpacks a directory there.
        if ((type == '0' || type == '\0' || type == '7') && !name.empty() && name.back() == '/') kind = 'd';
        else if (type == '0' || type == '\0' || type == '7') kind = 'f';
        else if (type == '5') kind = 'd';
        else {
            // Links, devices and any further kind of header end up here. A type byte that does not
            // print is shown as "?".
            why = format("member %s of type '%s' (only regular files and directories)", log::clientText(name),
                         std::string(1, type >= 0x20 && type < 0x7f ? type : '?'));
            return Verdict::Refused;
        }
        std::string clean;
        if (!nameOk(name, clean, why)) {
            why += ": " + log::clientText(name);
            return Verdict::Refused;
        }
        // No data blocks are taken to follow a directory, whatever its size field says.
        if (kind == 'd') size = 0;
        if (!account(padded(size))) {
            why = "unpacked size beyond the limit";
            return Verdict::Refused;
        }
        if (!skipData(padded(size))) {
            why = "gzip stream is corrupt or truncated";
            return Verdict::Corrupt;
        }
        // The same name may come again with the same kind; a change of kind is refused, because
        // the listing can hold only one.
        auto prev = out.entries.find(clean);
        if (prev != out.entries.end() && prev->second != kind) {
            why = "member is both a file and a directory: " + log::clientText(clean);
            return Verdict::Refused;
        }
        out.entries[clean] = kind;
        // The directories a name implies.
        for (std::size_t s = clean.find('/'); s != std::string::npos; s = clean.find('/', s + 1)) {
            // emplace keeps an entry that is already there, so a file "effects/a" met earlier
            // shows up here when "effects/a/b" follows. The opposite order is caught by the
            // look-up above.
            auto it = out.entries.emplace(clean.substr(0, s), 'd').first;
            if (it->second != 'd') {
                why = "member is both a file and a directory: " + log::clientText(clean.substr(0, s));
                return Verdict::Refused;
            }
        }
    }
    // The rest of the stream (record padding) must be whole gzip data too.
    for (;;) {
        // The content is not looked at, but reading to the end lets zlib check the remaining data,
        // and the bytes count towards the limit as well.
        int r = gzread(gz.f, skip.data(), static_cast<unsigned>(skip.size()));
        if (r < 0) {
            why = "gzip stream is corrupt or truncated";
            return Verdict::Corrupt;
        }
        if (r == 0) {
            int code = 0;
            gzerror(gz.f, &code);
            if (code != Z_OK && code != Z_STREAM_END) {
                why = "gzip stream is corrupt or truncated";
                return Verdict::Corrupt;
            }
            break;
        }
        if (!account(static_cast<uint64_t>(r))) {
            why = "unpacked size beyond the limit";
            return Verdict::Refused;
        }
    }
    return Verdict::Ok;
}

namespace {

// Closes its descriptor when it goes out of scope; copying is forbidden because two owners would
// close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Reads errno, so it has to be called before anything else can change it.
Error sys(const char *op, const std::string &what) { return errorf("%s %s: %s", op, what, std::strerror(errno)); }

// `name` is the entry within the two open directories, `rel` its path as the Listing spells it. An
// entry that is not allowed is logged and skipped without an error. The first real error ends the
// move, and what was moved before stays moved.
Error moveAt(int from, int to, const std::string &name, const std::string &rel, const Listing &allowed) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys("stat", rel);
    auto it = allowed.entries.find(rel);
    const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 0;
    if (it == allowed.entries.end() || kind == 0 || it->second != kind) {
        log::printf("[Playlists::Import] Unchecked entry left out: %s", log::clientText(rel));
        return {};
    }
    if (kind == 'f' && files::isTemp(name)) {
        // What a writer had not finished when the archive was made.
        log::printf("[Playlists::Import] Temporary file left out: %s", log::clientText(rel));
        return {};
    }
    if (kind == 'f') {
        // A rename works only within one file system, so both directories must lie on the same
        // one.
        if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return sys("rename", rel);
        return {};
    }
    // A directory that exists already is merged into. EEXIST also comes for a file or a link of
    // that name, and the openat below then fails on it.
    if (::mkdirat(to, name.c_str(), 0755) != 0 && errno != EEXIST) return sys("mkdir", rel);
    Fd dst(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.fd < 0) return sys("open", rel);
    Fd src(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.fd < 0) return sys("open", rel);
    // closedir closes the descriptor it was given, and src.fd is still needed for the moves, so
    // the listing gets a duplicate.
    int listFd = ::dup(src.fd);
    if (listFd < 0) return sys("dup", rel);
    DIR *d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return sys("opendir", rel);
    }
    // The names are collected first, because moving entries out while readdir runs could make it
    // miss some.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string &n : names)
        if (Error e = moveAt(src.fd, dst.fd, n, rel + "/" + n, allowed)) return e;
    return {};
}

} // namespace

// `name` also serves as the path looked up in `allowed`, so it must be a top-level name such as
// "playlists".
Error moveChecked(const std::string &fromDir, const std::string &toDir, const std::string &name,
                  const Listing &allowed) {
    Fd from(::open(fromDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0) return sys("open", fromDir);
    struct stat st {};
    if (::fstatat(from.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {}; // the archive has no such directory
        return sys("stat", name);
    }
    Fd to(::open(toDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (to.fd < 0) return sys("open", toDir);
    return moveAt(from.fd, to.fd, name, name, allowed);
}

uint64_t freeBytes(const std::string &dir) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0) return 0;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

} // namespace vx::archive
