/*
 * Compares the archive walk with GNU tar on the same bytes and reports the first difference as
 * text; an empty result means none was found. checkArchive compresses a raw tar stream into a
 * scratch file, walks it, and matches the accepted entries against tar's listing in both
 * directions. Streams that the walk refuses or tar cannot read end without a comparison. Every
 * call rewrites the same scratch file, so calls within one process must not overlap. The seeds are
 * whole tar streams and the tokens are short pieces of the format, both as fuzzing input.
 */
#include "archive_fuzz_target.h"

#include "playback/archive.h"
#include "tar_fixtures.h"

#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace vx::fuzz {

using vxfuzz::escaped;
namespace {

std::string scratchDir() {
    // The static makes the directory once per process, on first use. If mkdtemp fails, /tmp itself
    // serves.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vx-archive-fuzz-XXXXXX";
        const char *d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

bool gzipTo(const std::string &path, const std::string &data) {
    gzFile f = gzopen(path.c_str(), "wb");
    if (!f) return false;
    // gzwrite returns 0 on error, so empty data skips the call.
    const bool ok = data.empty() || gzwrite(f, data.data(), static_cast<unsigned>(data.size())) ==
                                        static_cast<int>(data.size());
    // gzclose flushes what is still buffered, so its result counts too. It stands first in the
    // condition so that the file is closed even after a failed write.
    return gzclose(f) == Z_OK && ok;
}

// GNU tar's listing (verbose, names escaped) and whether it read the archive.
bool tarList(const std::string &path, std::vector<std::string> &lines) {
    // The C locale makes tar print bytes outside ASCII as octal escapes, which tarEscaped
    // reproduces. Escaping also keeps a newline in a name from breaking the one-line-per-member
    // listing.
    const std::string cmd = "LC_ALL=C tar --numeric-owner --quoting-style=escape -tvzf '" + path + "' 2>/dev/null";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    for (std::size_t at = 0; at < out.size();) {
        std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A name as tar's escape quoting prints it in the C locale.
std::string tarEscaped(const std::string &name) {
    std::string s;
    // Unsigned, because a negative char would print as a long octal number; 0xc3 must become \303.
    for (unsigned char c : name) {
        switch (c) {
        case '\\': s += "\\\\"; break;
        case '\a': s += "\\a"; break;
        case '\b': s += "\\b"; break;
        case '\f': s += "\\f"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\v': s += "\\v"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                s += static_cast<char>(c);
            } else {
                char o[8];
                std::snprintf(o, sizeof o, "\\%03o", c);
                s += o;
            }
        }
    }
    return s;
}

} // namespace

std::string checkArchive(const std::string &tarStream) {
    const std::string path = scratchDir() + "/import.tar.gz";
    if (!gzipTo(path, tarStream)) return "the harness cannot write its archive";
    archive::Limits limits;
    archive::Listing listing;
    std::string why;
    const archive::Verdict verdict = archive::walk(path, limits, listing, why);
    // A refusal is no finding: the check looks for members that the walk lets through and tar sees
    // differently.
    if (verdict != archive::Verdict::Ok) return {};

    std::vector<std::string> lines;
    // An archive tar cannot read is refused by the import's tar listing after the walk.
    if (!tarList(path, lines)) return {};
    // Each listed member, matched to the longest walk entry its line ends with.
    std::map<std::string, bool> listed;
    for (const std::string &line : lines) {
        const char type = line.empty() ? '?' : line[0];
        // The first character of tar's mode column gives the kind; links and devices have letters
        // other than these two.
        if (type != '-' && type != 'd') return "the walk passes a member that tar lists as " + escaped(line);
        std::string best;
        for (const auto &e : listing.entries) {
            const std::string n = tarEscaped(e.first);
            // The leading space stops "b" from matching a line that ends in "ab", and the second
            // form allows for the slash tar prints after a directory. Names may hold spaces: a
            // line ending in " x y" fits both "y" and "x y", so the longest wins.
            for (const std::string &tail : {" " + n, " " + n + "/"})
                if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                    e.first.size() > best.size())
                    best = e.first;
        }
        if (best.empty()) return "tar lists a member the walk does not hold: " + escaped(line);
        if ((listing.entries[best] == 'd') != (type == 'd'))
            return "member " + escaped(best) + " is of another kind for tar: " + escaped(line);
        listed[best] = true;
    }
    for (const auto &e : listing.entries) {
        if (listed.count(e.first)) continue;
        // A directory that tar does not list is accepted if a listed member lies below it, as
        // "effects/4" is by "effects/4/cue1". The slash test keeps "effects" from being implied by
        // "effects2/a".
        bool implied = e.second == 'd';
        if (implied) {
            implied = false;
            for (const auto &l : listed)
                if (l.first.size() > e.first.size() && l.first.compare(0, e.first.size(), e.first) == 0 &&
                    l.first[e.first.size()] == '/')
                    implied = true;
        }
        if (!implied) return "the walk holds " + escaped(e.first) + ", which tar does not list";
    }
    return {};
}

namespace {

std::string member(const std::string &name, char type, const std::string &data = "", const std::string &prefix = "") {
    std::string m = tarfix::header(name, type, data.size(), "", prefix) + data;
    // Tar data fills whole 512-byte blocks: 700 bytes get 324 zeros. The outer remainder turns 512
    // into 0 when the data already ends on a block.
    return m.append((512 - data.size() % 512) % 512, '\0');
}

// Two zero blocks mark the end of a tar archive.
std::string end() { return std::string(1024, '\0'); }

std::string pax(const std::string &key, const std::string &value) {
    std::string rec = " " + key + "=" + value + "\n";
    // A pax record starts with its own length, digits included, so the length is raised until it
    // fits. For " path=ab\n", 9 bytes, 10 fails because two digits make 11, and 11 holds.
    std::size_t len = rec.size() + 1;
    while (std::to_string(len).size() + rec.size() != len) ++len;
    return std::to_string(len) + rec;
}

} // namespace

std::vector<std::string> archiveSeeds() {
    // At 132 characters this exceeds the 100-byte name field, so the seed carries it in a GNU
    // long-name member and puts the first 100 in the header.
    const std::string longName = "effects/" + std::string(120, 'n') + "/cue";
    return {
        member("playlists/", '5') + member("playlists/playlists.json", '0', R"([{"Id":4}])") +
            member("effects/4/cue1", '0', std::string(700, 'c')) + member("zones/zones.json", '0', "[]") +
            member("cues/", '5') + end(),
        member("cue", '0', "x", "effects/4") + member("././@LongLink", 'L', longName + std::string(1, '\0')) +
            member(longName.substr(0, 100), '0', "y") + end(),
        member("PaxHeaders/x", 'x', pax("path", "playlists/from pax \\ name\n2.json") + pax("size", "3")) +
            member("ignored", '0', "abc") + end(),
        member("playlists/a", '0', "1") + member("playlists/a/b", '0', "2") + end(),
        member("effects/link", '2') + end(),
        member("../outside", '0', "x") + end(),
        member("playlists/x", '0', "1") + std::string(512, '\0') + member("playlists/y", '0', "2") + end(),
        member("zones/\xc3\xa9\t\x01", '0', "z") + end(),
        end(),
    };
}

std::vector<std::string> archiveTokens() {
    // The "ustar" literal is split because "\0" followed directly by "00" would be read as a
    // single octal escape; the explicit length keeps the zero byte inside.
    return {std::string(512, '\0'), std::string("ustar\0" "00", 8), "ustar  ", "playlists/", "effects/", "zones/",
            "cues/", "../", "./", "/", "0000644\0", "00000000000\0", std::string(1, '5'), std::string(1, 'L'),
            std::string(1, 'x'), std::string(1, 'g'), std::string(1, '2'), "\x80", "path=", "size="};
}

} // namespace vx::fuzz
