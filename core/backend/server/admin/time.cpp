/*
 * Checks and writes the date text of the API and serves the requests that read and set the
 * device's clock and time zone. A read takes the zone from TZ, converts the current time into it
 * and builds the JSON reply by hand. An update checks the zone, applies it to TZ, checks the date
 * text and passes it unchanged to UpdateDateTime, and stores the zone in the configuration last.
 * Setup carries the stored zone back into TZ.
 */
#include "admin/system.h"

#include "config.h"
#include "response.h"
#include "util/json.h"
#include "util/syslog.h"
#include "util/timezone.h"

#include <cstdio>
#include <cstring>

namespace vx::dtime {

const char *const kLayout = "Mon Jan 2 2006 15:04:05 MST-0700";

namespace {

const char *const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Compares n characters of v from at with word, ignoring ASCII case only, so the result does not
// depend on the locale. A text too short to hold n characters does not match.
bool sameFold(const std::string &v, size_t at, const char *word, size_t n)
{
    if (v.size() < at + n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char a = v[at + i], b = word[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

// Matches just the first three letters, so "Monday" is found as Mon; the caller then fails on the
// "d" where it wants a space. Returns the zero-based index or -1.
int lookupAbbrev(const std::string &v, size_t at, const char *const *names, int count)
{
    for (int i = 0; i < count; ++i)
        if (sameFold(v, at, names[i], 3))
            return i;
    return -1;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month is zero-based, as lookupAbbrev returns it: daysIn(1, 2024) is 29, daysIn(1, 2100) is 28.
int daysIn(int month, int year)
{
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leap(year) ? 29 : d[month];
}

// Length of a zone abbreviation at the start of rest, 0 when there is none.
// Besides letters, the zone database names many zones by their offset alone:
// a sign and two or four digits ("+04", "-03", "+0545"), which the date text
// then carries twice ("+04+0400").
size_t zoneAbbrevLength(const std::string &rest)
{
    if (rest.size() < 3)
        return 0;
    if (rest[0] == '+' || rest[0] == '-') {
        size_t n = 1;
        while (n < rest.size() && isDigit(rest[n]))
            ++n;
        const size_t digits = n - 1;
        if (digits != 2 && digits != 4)
            return 0;
        // For "+04+0400" the digit loop stops at the second sign, so digits is 2, hh is 4 and the
        // length is 3; the rest is left for the offset.
        const int hh = (rest[1] - '0') * 10 + (rest[2] - '0');
        const int mm = digits == 4 ? (rest[3] - '0') * 10 + (rest[4] - '0') : 0;
        return hh <= 24 && mm <= 59 ? n : 0;
    }
    // These two contain a lower-case letter, at which the count of capitals below would stop.
    if (rest.compare(0, 4, "ChST") == 0 || rest.compare(0, 4, "MeST") == 0)
        return 4;
    if (rest.compare(0, 3, "UTC") == 0 || rest.compare(0, 3, "GMT") == 0)
        return 3;
    // Counting up to six tells a five-letter name from a longer run, which is refused. "CEST+0200"
    // gives n = 4 with a final T, so the length is 4.
    size_t n = 0;
    while (n < rest.size() && n < 6 && isUpper(rest[n]))
        ++n;
    if (n == 3)
        return 3;
    if (n == 4 && (rest[3] == 'T' || rest.compare(0, 4, "WITA") == 0))
        return 4;
    if (n == 5 && rest[4] == 'T')
        return 5;
    return 0;
}

} // namespace

// Walks the text once with p as the cursor and keeps none of the values: the result is only
// whether the text fits. err is written on failure only.
bool parseDateTime(const std::string &text, std::string &err)
{
    size_t p = 0;
    auto fail = [&](const char *elem) {
        err = "parsing time \"" + text + "\" as \"" + kLayout + "\": cannot parse \"" + text.substr(p) +
              "\" as \"" + elem + "\"";
        return false;
    };
    auto outOfRange = [&](const char *what) {
        err = "parsing time \"" + text + "\": " + what + " out of range";
        return false;
    };
    auto literal = [&](char c, const char *elem) {
        if (p >= text.size() || text[p] != c)
            return fail(elem);
        ++p;
        return true;
    };
    // Takes at most maxDigits digits. With too few it leaves p where it was, so the error shows
    // the whole field; extra digits stay for the next literal to refuse.
    auto number = [&](int minDigits, int maxDigits, int &out) {
        int n = 0, v = 0;
        while (n < maxDigits && p + n < text.size() && isDigit(text[p + n]))
            v = v * 10 + (text[p + n++] - '0');
        if (n < minDigits)
            return false;
        p += n;
        out = v;
        return true;
    };

    if (lookupAbbrev(text, p, kDays, 7) < 0)
        return fail("Mon");
    p += 3;
    if (!literal(' ', " Jan 2 2006 15:04:05 MST-0700"))
        return false;
    int month = lookupAbbrev(text, p, kMonths, 12);
    if (month < 0)
        return fail("Jan");
    p += 3;
    if (!literal(' ', " 2 2006 15:04:05 MST-0700"))
        return false;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!number(1, 2, day))
        return fail("2");
    if (!literal(' ', " 2006 15:04:05 MST-0700"))
        return false;
    if (!number(4, 4, year))
        return fail("2006");
    if (!literal(' ', " 15:04:05 MST-0700"))
        return false;
    if (!number(1, 2, hour))
        return fail("15");
    if (hour > 23)
        return outOfRange("hour");
    if (!literal(':', ":04:05 MST-0700"))
        return false;
    if (!number(2, 2, minute))
        return fail("04");
    if (minute > 59)
        return outOfRange("minute");
    if (!literal(':', ":05 MST-0700"))
        return false;
    if (!number(2, 2, second))
        return fail("05");
    if (second > 59)
        return outOfRange("second");
    if (!literal(' ', " MST-0700"))
        return false;
    size_t zl = zoneAbbrevLength(text.substr(p));
    if (zl == 0)
        return fail("MST");
    p += zl;
    if (p >= text.size() || (text[p] != '+' && text[p] != '-'))
        return fail("-0700");
    size_t signAt = p++;
    int hh = 0, mm = 0;
    if (!number(2, 2, hh) || !number(2, 2, mm)) {
        // The hour part may already be consumed; going back to the sign makes the message show the
        // whole offset.
        p = signAt;
        return fail("-0700");
    }
    if (hh > 24 || mm > 59)
        return outOfRange("time zone offset");
    if (p != text.size()) {
        err = "parsing time \"" + text + "\": extra text: \"" + text.substr(p) + "\"";
        return false;
    }
    // The day waits until month and year are known: "Feb 30 2024" parses, then fails here because
    // daysIn(1, 2024) is 29.
    if (day < 1 || day > daysIn(month, year))
        return outOfRange("day");
    return true;
}

std::string formatDateTime(const std::tm &tm, long gmtoff, const std::string &abbrev)
{
    // Splits the magnitude and adds the sign separately: -12600 gives 12600, so 3 hours and 30
    // minutes, written "-0330".
    long off = gmtoff < 0 ? -gmtoff : gmtoff;
    char buf[128];
    // The double modulo brings any weekday or month into the table's range, negative ones too: -1
    // becomes 6 for the weekday.
    std::snprintf(buf, sizeof buf, "%.3s %.3s %d %04d %02d:%02d:%02d ", kDays[(tm.tm_wday % 7 + 7) % 7],
                  kMonths[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    char offset[48];
    std::snprintf(offset, sizeof offset, "%c%02ld%02ld", gmtoff < 0 ? '-' : '+', (off / 3600) % 100, (off / 60) % 60);
    return std::string(buf) + abbrev + offset;
}

std::string jsonEscape(const std::string &s)
{
    // The library's escaping, without the surrounding quotes.
    const std::string quoted = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // dump adds the two quotes even to an empty text, so the length never drops below two. Bytes
    // that are not valid UTF-8 were replaced instead of raising an exception.
    return quoted.substr(1, quoted.size() - 2);
}

} // namespace vx::dtime

namespace vx {

void Time::Setup()
{
    log::line("Time - setup environment");
    std::string want = config_.TimeZone();
    if (tz::get() != want) {
        tz::set(want);
        log::printf("[Time] Setup TZ, %s", want);
    }
}

void Time::DateTime(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    std::string zone = tz::get();
    // TZ may name a zone that cannot be loaded; that is answered with 400 before localTimeIn is
    // asked to convert.
    if (!tz::zoneLoadable(zone)) {
        log::printf("[Time::DateTime] Error, %v",
                    log::clientText(tz::wellFormedZoneName(zone) ? "unknown time zone " + zone
                                                                : std::string("time: invalid location name")));
        res.Sendf(400, "Can't change timezone to %s", zone);
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm = tz::localTimeIn(zone, now);
    std::string abbrev = tm.tm_zone ? tm.tm_zone : "UTC";
    char stamp[160];
    long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                  (off / 60) % 60);
    log::printf("[Time::DateTime] Now is: %v", std::string(stamp) + abbrev);
    // Both texts are escaped because the JSON is put together by hand. aligned is the string
    // "true" from local year 2023 on, not a JSON boolean.
    std::string body = "{ \"datetime\": \"" + dtime::jsonEscape(dtime::formatDateTime(tm, tm.tm_gmtoff, abbrev)) +
                       "\", \"timezone\": \"" + dtime::jsonEscape(zone) + "\", \"aligned\": \"" +
                       (tm.tm_year + 1900 >= 2023 ? "true" : "false") + "\"}";
    res.SendJSON(body);
}

void Time::DateTimeUpdate(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    log::line("[Time] Update datetime");
    if (r.readError()) {
        log::printf("[Time::DateTimeUpdate] Error, %v", r.readError());
        res.Send(400, "Can't read input data");
        return;
    }
    DT dt;
    if (Error e = json::decode(r.body, dt)) {
        res.Send(400, e.message());
        return;
    }
    // A text that cannot be a zone name never reaches TZ or the configuration.
    if (!dt.TimeZone.empty() && !tz::wellFormedZoneName(dt.TimeZone)) {
        res.Send(400, "Invalid data: time zone name is not valid");
        return;
    }
    // Nor does a zone the zone database lacks: the schedules could not be
    // set up in it after the next start.
    if (!dt.TimeZone.empty() && !tz::zoneLoadable(dt.TimeZone)) {
        res.Sendf(400, "Can't change timezone to %s", dt.TimeZone);
        return;
    }
    // An empty zone means the client leaves it unchanged; then neither TZ nor the configuration is
    // touched.
    if (!dt.TimeZone.empty()) {
        tz::set(dt.TimeZone);
        log::printf("[Time::DateTimeUpdate] Update timezone to %s", log::clientText(dt.TimeZone));
    }
    log::printf("Date and time update: %s, tz %s", log::clientText(dt.DateTime), log::clientText(dt.TimeZone));
    std::string perr;
    if (!dtime::parseDateTime(dt.DateTime, perr)) {
        res.Sendf(400, "Invalid data: %v", perr);
        return;
    }
    if (Error e = UpdateDateTime(dt.DateTime)) {
        res.Sendf(500, "Can't update system date and time: %v", e);
        return;
    }
    if (!dt.TimeZone.empty()) {
        // Stored only after the clock was set, so a failed date command leaves the configuration
        // as it was.
        config_.SetTimeZone(dt.TimeZone);
        if (Error e = config_.Save()) {
            res.Sendf(500, "Can't store time zone: %v", e);
            return;
        }
    }
    res.Finish();
}

} // namespace vx
