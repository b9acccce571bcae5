/*
 * Holds the server's date and zone code against a second set of rules written here. checkDate puts
 * one input to three uses in turn: as a date text, as the bytes of a hash that picks a zone and an
 * instant, and as a zone name. It returns an empty string when both sides agree, else a sentence
 * on the first difference. The helpers judge alone, by regular expressions, calendar arithmetic
 * and the zone files on disk, and the zone list is gathered once and then shared by later calls.
 */
#include "datetime_fuzz_target.h"

#include "admin/system.h"
#include "util/timezone.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>

namespace vx::fuzz {

using vxfuzz::escaped;

namespace {

// Lower case, because indexOf folds the word before it compares. The position in kMonths is the
// month counted from 0, as daysIn expects it.
const char *const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// Folds ASCII letters only, whatever the locale, so "FEB" gives 1 in kMonths; an unknown word
// gives -1. `n` must not exceed the length of `names`.
int indexOf(const std::string &word, const char *const *names, int n) {
    std::string lower;
    for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (int i = 0; i < n; ++i)
        if (lower == names[i]) return i;
    return -1;
}

// `month` counts from 0 and must lie in 0 to 11. February 2000 has 29 days (divisible by 400),
// February 1900 has 28 (divisible by 100 only).
int daysIn(int month, int year) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : d[month];
}

// The layout with any abbreviation the zone database uses (letters, or an
// offset of two or four digits); `strict` only three capital letters.
bool ofLayout(const std::string &text, bool strict) {
    static const std::regex any(
        "([A-Za-z]{3}) ([A-Za-z]{3}) ([0-9]{1,2}) ([0-9]{4}) ([0-9]{1,2}):([0-9]{2}):([0-9]{2}) "
        "([A-Z][A-Za-z]{2,4}|[+-][0-9]{2}|[+-][0-9]{4})([+-])([0-9]{2})([0-9]{2})");
    static const std::regex three(
        "([A-Za-z]{3}) ([A-Za-z]{3}) ([0-9]{1,2}) ([0-9]{4}) ([0-9]{1,2}):([0-9]{2}):([0-9]{2}) "
        "([A-Z]{3})([+-])([0-9]{2})([0-9]{2})");
    std::smatch m;
    // regex_match needs the whole text to fit, so trailing bytes fail. The digit counts in the
    // patterns also keep each std::stoi below from throwing.
    if (!std::regex_match(text, m, strict ? three : any)) return false;
    const int month = indexOf(m[2], kMonths, 12);
    const int day = std::stoi(m[3]), year = std::stoi(m[4]);
    // The month test has to come before daysIn, which would otherwise index its table with -1. The
    // weekday needs only to be a known name; whether it fits the date is not judged.
    return indexOf(m[1], kDays, 7) >= 0 && month >= 0 && day >= 1 && day <= daysIn(month, year) &&
           std::stoi(m[5]) <= 23 && std::stoi(m[6]) <= 59 && std::stoi(m[7]) <= 59 && std::stoi(m[10]) <= 24 &&
           std::stoi(m[11]) <= 59;
}

// The zones of the system's database: regular files that start with "TZif".
bool isZoneFile(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a zone that is a link to another zone's file counts as well.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

// Walks the tree depth first and adds names relative to `root`, such as "Europe/Riga"; `rel` is
// empty at the top. A directory that cannot be opened adds nothing.
void collect(const std::string &root, const std::string &rel, std::vector<std::string> &out) {
    DIR *d = ::opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        // Following "." or ".." would recurse without end. "posix" and "right" are left out at the
        // top level only.
        if (n == "." || n == ".." || (rel.empty() && (n == "posix" || n == "right"))) continue;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (::stat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) collect(root, r, out);
        else if (isZoneFile(root + "/" + r)) out.push_back(r);
    }
    ::closedir(d);
}

const std::vector<std::string> &zones() {
    // Filled on the first call. readdir gives no fixed order, so the sort is what makes one hash
    // value pick the same zone in each run over the same database.
    static const std::vector<std::string> z = [] {
        std::vector<std::string> out;
        collect("/usr/share/zoneinfo", "", out);
        std::sort(out.begin(), out.end());
        return out;
    }();
    return z;
}

bool wellFormedByRules(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '/') return false;
    // strchr also finds the terminating zero of its string, so without the test for 0 an embedded
    // zero byte would pass as an allowed character.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && (c == 0 || !std::strchr("/_+-", c))) return false;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        const std::string el = name.substr(i, j - i);
        if (el == "." || el == "..") return false;
        i = j + 1;
    }
    return true;
}

// Looks for ".." as a whole path element: alone, first, in the middle or last. "a/.." counts,
// "a..b" does not.
bool dotDotElement(const std::string &name) {
    return name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
           (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
}

} // namespace

std::string checkDate(const std::string &input) {
    std::string err;
    const bool taken = dtime::parseDateTime(input, err);
    // The loose layout bounds what may be taken, the strict one what must be. A text between them,
    // such as one with "+04" as its abbreviation, may go either way.
    if (taken && !ofLayout(input, false)) return "a date text outside the layout is taken: " + escaped(input);
    if (!taken && ofLayout(input, true))
        return "a date text of the layout is refused: " + escaped(input) + " (" + err + ")";
    if (!taken && err.empty()) return "a date text refused without a reason";

    // The server's own text for a zone and an instant reads back.
    const std::vector<std::string> &z = zones();
    if (!z.empty() && !input.empty()) {
        // The hash depends on the input alone, so a failure repeats with the same input. The whole
        // value picks the zone and the bits above the lowest 16 pick the instant; a shifted value
        // of 0 gives -2145916800, the start of 1902 in UTC.
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : input) h = (h ^ c) * 1099511628211ull;
        const std::string &zone = z[h % z.size()];
        // 1902 to 2105: every year the texts may carry.
        const std::time_t t = static_cast<std::time_t>((h >> 16) % 6400000000ull) - 2145916800ll;
        const std::tm tm = tz::localTimeIn(zone, t);
        const std::string abbrev = tm.tm_zone ? tm.tm_zone : "UTC";
        const std::string text = dtime::formatDateTime(tm, tm.tm_gmtoff, abbrev);
        // The layout has exactly four digits for the year, so only years 1000 to 9999 are expected
        // to read back.
        if (tm.tm_year + 1900 >= 1000 && tm.tm_year + 1900 <= 9999 && !dtime::parseDateTime(text, err))
            return "the date text written for " + zone + " at " + std::to_string(t) + " does not read back: " +
                   escaped(text) + " (" + err + ")";
        if (!tz::zoneLoadable(zone)) return "a zone of the database is not loadable: " + zone;
        if (!tz::wellFormedZoneName(zone)) return "a zone of the database is not well formed: " + zone;
    }

    // The input as a zone name.
    if (tz::wellFormedZoneName(input) != wellFormedByRules(input))
        return "zone name " + escaped(input) + " well formed: " + std::to_string(!wellFormedByRules(input)) +
               " where the rules give " + std::to_string(wellFormedByRules(input));
    const bool loadable = tz::zoneLoadable(input);
    // These two must load whatever the disk holds, so they are settled before the comparison with
    // the files.
    if (input.empty() || input == "UTC") {
        if (!loadable) return "the empty name or UTC is not loadable";
    } else if (input[0] == '/' || dotDotElement(input)) {
        // Only a whole ".." element is judged here. A name like "a..b" falls past this branch and
        // the next one, and its loadability is left open.
        if (loadable) return "zone name " + escaped(input) + " leads out of the database and is loadable";
    } else if (input.find("..") == std::string::npos &&
               loadable != isZoneFile("/usr/share/zoneinfo/" + input)) {
        return "zone name " + escaped(input) + " loadable: " + std::to_string(loadable) +
               " where the database gives " + std::to_string(!loadable);
    }
    return {};
}

// Mixes texts to be taken with texts to be refused: 2023 has no 29 February, and hour 24 is above
// the 23 that ofLayout allows.
std::vector<std::string> dateSeeds() {
    return {"Wed Dec 16 2026 18:00:00 EET+0200",
            "Mon Jan 2 2006 15:04:05 MST-0700",
            "sat feb 29 2020 0:00:00 UTC+0000",
            "Fri Mar 1 2024 23:59:59 +04+0400",
            "Thu Jan 1 1970 05:45:00 +0545+0545",
            "Sun Oct 4 2026 12:00:00 ChST+1000",
            "Tue Feb 29 2023 10:00:00 CET+0100",
            "Tue Jan 2 2024 24:00:00 CET+0100",
            "Europe/Riga",
            "America/Argentina/Buenos_Aires",
            "Etc/GMT+5",
            "UTC",
            "",
            "../etc/passwd",
            "/etc/localtime",
            "posixrules"};
}

std::vector<std::string> dateTokens() {
    return {" ", ":", "+", "-", "0", "00", "29", "31", "2024", "9999", "0000", "Jan", "Feb", "Sun", "UTC", "GMT",
            "CEST", "ChST", "MeST", "WITA", "+04", "+0545", "/", "..", ".", "_", "Europe/", "America/"};
}

} // namespace vx::fuzz
