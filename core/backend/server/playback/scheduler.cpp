/*
 * Works out when cuelists should start and stop, and makes it happen. The sched functions turn a
 * schedule into concrete runs in the process time zone and tell where a moment lies in them. A
 * Worker asks for that position about once a second on its own thread and hands changes to a
 * runner, which may decline and be asked again. Scheduler owns the workers by cuelist id, and
 * ScheduleCuelist replaces them from the texts kept in the cues. The server's runner combines
 * position and playing state through jobAction and then plays or stops the cuelist.
 */
#include "playback/scheduler.h"

#include "modules.h"
#include "playback/player.h"
#include "playback/playlists.h"
#include "util/api_tasks.h"
#include "util/app.h"
#include "util/format.h"
#include "util/number.h"
#include "util/syslog.h"
#include "util/timezone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace vx {

namespace sched {

namespace {

// The index is the repeat number tested throughout: 0 once, 1 daily, 2 weekly, 3 monthly, 4
// yearly, 5 hourly, 6 every minute.
const char *const kRepeatNames[kRepeatKinds] = {"No repeat", "Daily",   "Weekly",      "Monthly",
                                                "Yearly",    "Hourly",  "Every minute"};

// 2024 and 2000 are leap years, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be 1 to 12.
int daysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads `n` digits (or between min and max) at text[i]; advances i.
bool digits(const std::string &text, std::size_t &i, std::size_t min, std::size_t max, int &out) {
    // Takes as many digits as it can up to max: with 1 and 2 as bounds, both "9" and "09" are read
    // whole. On failure `i` and `out` may already have moved.
    std::size_t n = 0;
    out = 0;
    while (n < max && i < text.size() && text[i] >= '0' && text[i] <= '9') {
        out = out * 10 + (text[i] - '0');
        ++i;
        ++n;
    }
    return n >= min;
}

bool literal(const std::string &text, std::size_t &i, char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
}

} // namespace

// The range check guards the table index; `name` is left alone on an error.
Error repeatName(int kind, std::string &name) {
    if (kind < 0 || kind >= kRepeatKinds) return Error("Invalid repeat type");
    name = kRepeatNames[kind];
    return {};
}

const char *posName(int pos) {
    switch (pos) {
    case AtStart: return "Time is in the Range beggining";
    case AtEnd: return "Time is in the Range end";
    case Inside: return "Time is in the middle of specified Range";
    case Instant: return "No time Range Detected";
    default: return "Time is out of the Range";
    }
}

// Accepts "2024-02-29 9:05:00", where the hour alone may have one digit. Text after the seconds is
// refused, and `out` is written on success only.
bool parseTime(const std::string &text, Clock &out) {
    std::size_t i = 0;
    int y, mo, d, h, mi, s;
    if (!digits(text, i, 4, 4, y) || !literal(text, i, '-') || !digits(text, i, 2, 2, mo) || !literal(text, i, '-') ||
        !digits(text, i, 2, 2, d) || !literal(text, i, ' ') || !digits(text, i, 1, 2, h) || !literal(text, i, ':') ||
        !digits(text, i, 2, 2, mi) || !literal(text, i, ':') || !digits(text, i, 2, 2, s) || i != text.size())
        return false;
    // The month is tested before the day, because daysIn may not be called with a month outside
    // its table. "2023-02-29" fails here.
    if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || s > 59) return false;
    out = Clock{y, mo, d, h, mi, s};
    return true;
}

// "3,12" gives {3, 12}. Empty text gives an empty list, which monthAllowed takes as every month.
// Numbers are not checked against 1 to 12; a 13 simply never matches.
Error parseMonths(const std::string &text, std::vector<int> &out) {
    out.clear();
    if (text.empty()) return {};
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int32_t m = 0;
        if (!parseInt32(piece, m)) return Error("Incorrect month repeat value");
        out.push_back(m);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {};
}

namespace {

// Seconds of a civil time read as UTC (fields beyond their range roll over).
std::time_t civilSeconds(int y, int mo, int d, int h, int mi, int sec) {
    // timegm reads the fields as UTC whatever the process zone is, so differences between two
    // results are exact in days. 30 February 2023 rolls over to 2 March.
    struct tm f {};
    f.tm_year = y - 1900;
    f.tm_mon = mo - 1;
    f.tm_mday = d;
    f.tm_hour = h;
    f.tm_min = mi;
    f.tm_sec = sec;
    return ::timegm(&f);
}

// Seconds east of UTC in the process zone at that instant.
long offsetAt(std::time_t t) { return tz::localTime(t).tm_gmtoff; }

// Weekday (Sunday 0) of a civil date.
int weekday(const Clock &c) {
    // Worked out wholly in UTC, so a clock change cannot shift the date.
    const std::time_t t = civilSeconds(c.year, c.month, c.day, 0, 0, 0);
    struct tm f {};
    ::gmtime_r(&t, &f);
    return f.tm_wday;
}

// A civil date `days` after y-mo-d, normalised.
struct Date {
    int year, month, day;
};
// `days` may be negative: 1 March 2024 with -1 becomes day 0 of March, which normalises to 29
// February.
Date addDays(int y, int mo, int d, int days) {
    const std::time_t t = civilSeconds(y, mo, d + days, 12, 0, 0);
    struct tm f {};
    ::gmtime_r(&t, &f);
    return {f.tm_year + 1900, f.tm_mon + 1, f.tm_mday};
}

// How many periods a look back for a passed instant goes at the most.
constexpr long kMaxLookBack = 1000;

bool monthAllowed(const Schedule &s, int month) {
    return s.months.empty() || std::find(s.months.begin(), s.months.end(), month) != s.months.end();
}

// Compares the end's fields with the start's from the given field on (the
// day of the month for monthly, the minute for hourly, ...): <0, 0, >0.
int compareFrom(const Clock &e, const Clock &s, int repeat) {
    auto key = [repeat](const Clock &c) -> long long {
        // Fields larger than the repeat unit are left out. A monthly range from the 30th at 22:00
        // to the 2nd at 06:00 compares as end before start, which callers read as an end in the
        // next month.
        switch (repeat) {
        case 3: return (long long)c.day * 86400 + c.secondOfDay();
        // 32 is more than the days of any month, so a later month always outweighs a later day.
        case 4: return ((long long)c.month * 32 + c.day) * 86400 + c.secondOfDay();
        case 5: return c.minute * 60 + c.second;
        case 6: return c.second;
        default: return c.secondOfDay();
        }
    };
    const long long a = key(e), b = key(s);
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

std::time_t instant(const Clock &c) { return instant(c.year, c.month, c.day, c.hour, c.minute, c.second); }

namespace {

// The instants at which the process zone's clock shows a civil time, earliest
// first: one, two in the hour the clock repeats, none in the hour it skips
// (then `skipEnd` is the first instant after the skip).
std::vector<std::time_t> showing(std::time_t civil, std::time_t *skipEnd = nullptr) {
    // The offsets in force a day either side bracket any change near the time.
    const long offsets[] = {offsetAt(civil - 86400), offsetAt(civil), offsetAt(civil + 86400)};
    std::vector<std::time_t> out;
    long lo = offsets[0], hi = offsets[0];
    for (long o : offsets) {
        lo = std::min(lo, o);
        hi = std::max(hi, o);
        // An offset counts only if it is in force at the instant it leads to. Take a zone going
        // from +1 to +2 hours at 01:00 UTC: 02:30 leads to 01:30 or 00:30 UTC, neither of which
        // fits, so the time is skipped. When the clock goes back at 01:00 UTC, both fit. Equal
        // offsets give the same instant, hence the duplicate test.
        const std::time_t t = civil - o;
        if (offsetAt(t) == o && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    if (out.empty() && skipEnd) {
        // Find the change between the time read in the later and in the
        // earlier offset.
        std::time_t before = civil - hi, after = civil - lo;
        const long later = offsetAt(after);
        // Halves the gap while `before` keeps the earlier offset and `after` the later one. They
        // end one second apart, with `after` on the first second of the new offset, 01:00 UTC in
        // the example.
        while (after - before > 1) {
            const std::time_t mid = before + (after - before) / 2;
            (offsetAt(mid) == later ? after : before) = mid;
        }
        *skipEnd = after;
    }
    return out;
}

} // namespace

// In a repeated hour the first showing is taken. A skipped time moves to the end of the gap, so
// 02:30 becomes 03:00 when the clock jumps from 02:00 to 03:00.
std::time_t instant(int year, int month, int day, int hour, int minute, int second) {
    std::time_t skipEnd = 0;
    const std::vector<std::time_t> at = showing(civilSeconds(year, month, day, hour, minute, second), &skipEnd);
    return at.empty() ? skipEnd : at.front();
}

// An end that coincides with the start makes an instant, not a range. For daily repeats the dates
// do not count, so 08:00 to 08:00 on the next date is an instant too.
bool ranged(const Schedule &s) {
    if (!s.end) return false;
    if (s.repeat == 0) return instant(s.start) != instant(*s.end);
    return compareFrom(*s.end, s.start, s.repeat) != 0;
}

// Builds the run that begins in now's period, or `back` periods before it, whether or not it has
// started yet. Nothing is returned when that period has no run, for instance because its month is
// not allowed or lacks the day.
std::optional<Run> runAt(const Schedule &s, std::time_t now, int back) {
    const Clock &S = s.start;
    const bool isRange = ranged(s);
    const struct tm n = tz::localTime(now);
    Run r;
    int month = 0; // the month the run begins in, for the month list
    if (s.repeat == 5 || s.repeat == 6) {
        // The real hour (minute) of now: seconds since the clock showed :00.
        const long unit = s.repeat == 5 ? 3600 : 60;
        // At 14:25:10 with an hourly repeat and back 1, this is 13:00:00.
        const std::time_t base = now - (s.repeat == 5 ? n.tm_min * 60 : 0) - n.tm_sec - unit * back;
        const long sOff = s.repeat == 5 ? S.minute * 60 + S.second : S.second;
        r.start = base + sOff;
        if (isRange) {
            const long eOff = s.repeat == 5 ? s.end->minute * 60 + s.end->second : s.end->second;
            // An end offset below the start's lies in the next unit: hourly from :50 to :10 lasts
            // 3600 - (3000 - 600) = 1200 seconds.
            r.end = r.start + (eOff > sOff ? eOff - sOff : unit - (sOff - eOff));
        }
        // Taken from the start itself, as looking back an hour just after midnight on the first
        // can land in the previous month.
        month = tz::localTime(r.start).tm_mon + 1;
    } else {
        // The civil date the run begins on, and the days to its end.
        Date day{};
        int span = 0;
        const int ny = n.tm_year + 1900, nm = n.tm_mon + 1;
        switch (s.repeat) {
        case 1:
            day = addDays(ny, nm, n.tm_mday, -back);
            // A daily 22:00 to 06:00 ends on the next day, so the span is 1.
            if (isRange) span = compareFrom(*s.end, S, 1) > 0 ? 0 : 1;
            break;
        case 2: {
            // Days since the start's weekday last came round; adding 7 keeps the remainder from
            // going negative. On a Wednesday (3) with a Friday start (5) it is 5, which leads to
            // last week's Friday.
            const int since = (n.tm_wday - weekday(S) + 7) % 7;
            day = addDays(ny, nm, n.tm_mday, -since - 7 * back);
            if (isRange) {
                span = (weekday(*s.end) - weekday(S) + 7) % 7;
                // Same weekday but an earlier time of day: the end belongs to the following week.
                if (span == 0 && s.end->secondOfDay() < S.secondOfDay()) span = 7;
            }
            break;
        }
        case 3: {
            // Counting months from year 0 makes stepping over a year end plain arithmetic: January
            // 2024 is 24288, and one back is 24287, which splits into 2023 and month 12.
            const int idx = ny * 12 + (nm - 1) - back;
            day = {idx / 12, idx % 12 + 1, S.day};
            // A month without the day has no run; the 31st is not moved to the 30th.
            if (S.day > daysIn(day.year, day.month)) return std::nullopt;
            if (isRange) {
                // The end's day in this month or, when it comes before the
                // start's, in the next one (a day the month lacks rolls over).
                const int idxEnd = idx + (compareFrom(*s.end, S, 3) > 0 ? 0 : 1);
                const std::time_t e = civilSeconds(idxEnd / 12, idxEnd % 12 + 1, s.end->day, 0, 0, 0);
                // Both dates are read as UTC midnights, so the division is exact. From 30 January
                // to the 2nd of February gives 3.
                span = static_cast<int>((e - civilSeconds(day.year, day.month, day.day, 0, 0, 0)) / 86400);
            }
            break;
        }
        case 4: {
            day = {ny - back, S.month, S.day};
            // A schedule for 29 February runs in leap years alone.
            if (S.day > daysIn(day.year, day.month)) return std::nullopt;
            if (isRange) {
                // From 24 December to 6 January the end falls in the next year.
                const int yEnd = day.year + (compareFrom(*s.end, S, 4) > 0 ? 0 : 1);
                const std::time_t e = civilSeconds(yEnd, s.end->month, s.end->day, 0, 0, 0);
                span = static_cast<int>((e - civilSeconds(day.year, day.month, day.day, 0, 0, 0)) / 86400);
            }
            break;
        }
        default: {
            // Once: the run as written.
            r.start = instant(S);
            if (isRange) r.end = instant(*s.end);
            // A single run exists for back 0 only, and the month list applies to it as well.
            if (back != 0 || !monthAllowed(s, tz::localTime(r.start).tm_mon + 1)) return std::nullopt;
            return r;
        }
        }
        r.start = instant(day.year, day.month, day.day, S.hour, S.minute, S.second);
        if (isRange) {
            // The end is found from its own date and clock time, not by adding a duration, so it
            // stays at 06:00 across a clock change. A 22:00 to 06:00 run then lasts seven or nine
            // hours instead of eight.
            const Date e = addDays(day.year, day.month, day.day, span);
            const std::time_t endCivil = civilSeconds(e.year, e.month, e.day, s.end->hour, s.end->minute, s.end->second);
            std::time_t skipEnd = 0;
            const std::vector<std::time_t> ends = showing(endCivil, &skipEnd);
            // In a repeated hour: the first end after the start, and the last
            // start before that end, so the range plays once and no longer
            // than the clock shows.
            r.end = skipEnd;
            // skipEnd differs from 0 only when the end's clock time is skipped. The list is then
            // empty, this loop does nothing, and the run ends where the gap does.
            for (std::time_t t : ends)
                if (t > r.start) {
                    r.end = t;
                    break;
                }
            // No showing of the end lies after the start, as when a skipped 02:30 start moved to
            // 03:00 and the end is 03:00 too. The check further down then drops the run.
            if (!ends.empty() && *r.end <= r.start) r.end = ends.back();
            // With 02:00 to 03:00 repeated, 02:30 to 04:00 begins at the second 02:30 and lasts 90
            // minutes, while 02:30 to 02:45 plays at the first showing only, as its end was set
            // there.
            for (std::time_t t : showing(civilSeconds(day.year, day.month, day.day, S.hour, S.minute, S.second)))
                if (t < *r.end) r.start = t;
        }
        month = day.month;
    }
    // Just the month in which the run begins matters, so a run begun on an allowed 30 November
    // carries on into December.
    if (!monthAllowed(s, month)) return std::nullopt;
    // Start and end both in the skipped hour: nothing to play that day.
    if (r.end && *r.end <= r.start) return std::nullopt;
    return r;
}

// Both ends count as part of the range. An end before the start is taken as wrapping round, so
// anything from the start on or up to the end is inside. Equal ends or no end leave a single
// instant.
int position(std::time_t now, std::time_t start, std::optional<std::time_t> end) {
    const int mark = now == start ? AtStart : (end && now == *end) ? AtEnd : Out;
    if (!end) return now == start ? Instant : Out;
    bool inside = false;
    if (start < *end)
        inside = start <= now && now <= *end;
    else if (start == *end)
        return now == start ? Instant : Out;
    else
        inside = now >= start || now <= *end;
    if (!inside) return Out;
    return mark != Out ? mark : Inside;
}

int position(const Schedule &s, std::time_t now) {
    if (s.repeat == 0) {
        const std::optional<Run> r = runAt(s, now, 0);
        return r ? position(now, r->start, r->end) : Out;
    }
    // A run lasts less than two periods: the one begun in now's period or
    // the one before can hold now.
    for (int back = 0; back < 2; ++back) {
        const std::optional<Run> r = runAt(s, now, back);
        // At 02:00, a daily 22:00 to 06:00 is not found with back 0, whose run begins tonight, but
        // with back 1, whose run began yesterday.
        if (!r) continue;
        if (!r->end) {
            if (now == r->start) return Instant;
            continue;
        }
        if (r->start <= now && now <= *r->end) return now == r->start ? AtStart : now == *r->end ? AtEnd : Inside;
    }
    return Out;
}

// The window excludes `after` and includes `upTo`, so windows laid end to end report a start once.
bool beginsBetween(const Schedule &s, std::time_t after, std::time_t upTo) {
    if (upTo <= after) return false;
    if (s.repeat == 0) {
        const std::optional<Run> r = runAt(s, upTo, 0);
        return r && r->start > after && r->start <= upTo;
    }
    // Walk back from upTo's period to the latest run begun by then; periods
    // without a run (month list, missing days) are passed over, up to a bound.
    static const long kPeriod[] = {0, 86400, 7 * 86400, 28 * 86400, 365 * 86400, 3600, 60};
    // The table holds the shortest length of months and years, so the quotient does not fall
    // short; the 2 extra cover part periods at either end. Ten days of a daily schedule give 10 +
    // 2 = 12. The 0 for repeat 0 is never a divisor, as that case has returned above.
    const long periods = std::min<long>((upTo - after) / kPeriod[s.repeat] + 2, kMaxLookBack);
    for (int back = 0; back <= periods; ++back) {
        const std::optional<Run> r = runAt(s, upTo, back);
        // The first run found going back is the latest one. If it does not begin after the
        // window's lower edge, earlier ones cannot either.
        if (r && r->start <= upTo) return r->start > after;
    }
    return false;
}

} // namespace sched

// ---- Worker ----

namespace {
std::string timeText(std::time_t t) {
    struct tm f = tz::localTime(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &f);
    return buf;
}

std::string clockText(const sched::Clock &c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buf;
}

std::string monthsText(const std::vector<int> &months) {
    return months.empty() ? std::string("Allowed all months for the job")
                          : format("Allowed months for the job: %v", months);
}

std::string repeatText(int repeat) {
    // An unknown number leaves the name empty, which is harmless as the text goes to log lines
    // only.
    std::string name;
    (void)sched::repeatName(repeat, name);
    return name;
}

// Now in whole seconds, halves rounded up.
std::time_t roundedNow() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A wake-up at 9.998 s counts as second 10, not 9, so slight timer drift does not make a tick
    // repeat or miss a second.
    return static_cast<std::time_t>((ms + 500) / 1000);
}
} // namespace

Worker::Worker(int32_t id, JobKind kind, sched::Schedule schedule, JobRunner runner)
    : id_(id), kind_(kind), s_(std::move(schedule)), runner_(std::move(runner)) {}

int Worker::State() const {
    std::lock_guard<std::mutex> g(m_);
    return where_;
}

// Computed afresh from the clock, whereas State gives the position last recorded by a tick.
int Worker::PositionNow() const { return sched::position(s_, roundedNow()); }

bool Worker::stopped() const {
    std::lock_guard<std::mutex> g(m_);
    return stopped_;
}

// True for the first call only. It ends the wait at once but does not interrupt a tick under way,
// whose runner call may still finish after this returns.
bool Worker::Stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopped_) return false;
        // Set under the mutex the routine waits with, so the wake-up cannot slip between its test
        // of the flag and its sleep.
        stopped_ = true;
    }
    cv_.notify_all();
    return true;
}

void Worker::Start() {
    log::line(monthsText(s_.months));
    log::printf("[Scheduler::Worker::Start] worker: %d start: %s end: %s", id_, clockText(s_.start),
                s_.end ? clockText(*s_.end) : std::string("none"));
    // The task keeps the worker alive; it never waits for the API lock while a
    // reset could be waiting for it, so it is not joined.
    std::thread([self = shared_from_this()] { self->routine(); }).detach();
}

// One look at the schedule; false tells the routine to end. Several steps may be reported in a
// single tick, so an end or instant that fell between two ticks is not lost.
bool Worker::tick(std::time_t now) {
    if (stopped()) return false;
    const int pos = sched::position(s_, now);
    // Kept so that the position can be put back if the runner declines.
    const int old = State();
    // The positions to go through, in order: what was passed since the last
    // tick, then now's.
    std::vector<int> steps;
    // If ticks fall at 05:59:59 and 06:00:01, the end at 06:00:00 is never seen itself and is put
    // in here. The second branch looks for a passed instant: a stop is made up for even after a
    // long gap, but a start only within kCatchUpSeconds. Its window ends at now - 1 because `pos`
    // already covers now.
    if ((old == sched::AtStart || old == sched::Inside) && pos == sched::Out) {
        // The range that was running is left: its end has passed (or the
        // clock or the zone was changed away from it).
        steps.push_back(sched::AtEnd);
    } else if (pos == sched::Out && !sched::ranged(s_) && last_ && now - *last_ > 1 &&
               (kind_ == JobKind::Stop || now - *last_ <= kCatchUpSeconds) && sched::beginsBetween(s_, *last_, now - 1)) {
        // An instant passed between two ticks. (A range's start needs no such
        // look: the range is then running, or was skipped whole.)
        steps.push_back(sched::Instant);
    }
    steps.push_back(pos);
    for (const int step : steps) {
        {
            std::lock_guard<std::mutex> g(m_);
            // An unchanged position is not reported again, so a range running for hours does not
            // call the runner every second.
            if (step == where_) continue;
            where_ = step;
        }
        // The mutex is free from here on, because the runner may wait for the API lock while its
        // holder is stopping this worker.
        log::printf("[Scheduler::Worker::routine] worker: %d faired job at: %s with repeat: '%s'. Range type: %s", id_,
                    timeText(now), repeatText(s_.repeat), sched::posName(step));
        if (!runner_(kind_, id_, step)) {
            // Nobody to act yet: the change is seen again next tick.
            std::lock_guard<std::mutex> g(m_);
            // last_ is not advanced either, so the next tick's look back still covers an instant
            // missed meanwhile.
            where_ = old;
            return true;
        }
        // Such a job can never fire again. A range without repeat keeps its worker until it is
        // reset.
        if (s_.repeat == 0 && step == sched::Instant) {
            log::line("[Scheduler::Worker::routine] No repeat or no time range detected, so finishing this worker");
            Stop();
            return false;
        }
    }
    // Moved on only once every step was accepted. Before the first such tick it has no value, so a
    // new worker does not act on instants from before it existed.
    last_ = now;
    return true;
}

void Worker::routine() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        // Returns true only when stopped; a plain timeout falls through to a tick. The first look
        // thus comes about a second after the start.
        if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; })) break;
        // tick locks the same mutex, which is not recursive.
        lock.unlock();
        const bool more = tick(roundedNow());
        lock.lock();
        if (!more) break;
    }
    lock.unlock();
    log::printf("[Scheduler::Worker::routine] stopped: %d", id_);
    log::printf("[Scheduler::Worker::routine] worker: %d finished", id_);
}

// ---- Scheduler ----

Scheduler::Scheduler(JobRunner runner, bool startTasks) : runner_(std::move(runner)), startTasks_(startTasks) {}

// The detached threads are told to stop but not waited for; each holds its worker, which can
// therefore outlive the scheduler.
Scheduler::~Scheduler() { ResetAll(); }

void Scheduler::add(std::shared_ptr<Worker> w) {
    std::lock_guard<std::mutex> g(m_);
    // Without tasks the workers are merely stored, and their ticks have to be driven from outside.
    if (startTasks_) w->Start();
    workers_.push_back(std::move(w));
}

void Scheduler::Add(int32_t id, int repeat, sched::Clock time, JobKind kind, std::vector<int> months) {
    log::printf("[Scheduler::Add] Add %s job (id:%d, repeat:'%s', time:%s)", kind == JobKind::Start ? "start" : "stop",
                id, repeatText(repeat), clockText(time));
    // No end is given, so the job is an instant; `kind` decides whether it plays or stops.
    add(std::make_shared<Worker>(id, kind, sched::Schedule{repeat, time, std::nullopt, std::move(months)}, runner_));
}

void Scheduler::AddRange(int32_t id, int repeat, sched::Clock start, sched::Clock end, std::vector<int> months) {
    log::printf("[Scheduler::AddRange] Add range job (id:%d, repeat:'%s', start:%s, end:%s)", id, repeatText(repeat),
                clockText(start), clockText(end));
    add(std::make_shared<Worker>(id, JobKind::Range, sched::Schedule{repeat, start, end, std::move(months)}, runner_));
}

// Removes every worker of the cuelist. A tick already running may still act after this returns.
void Scheduler::Reset(int32_t id) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->Id() == id) {
            (*it)->Stop();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void Scheduler::ResetAll() {
    std::lock_guard<std::mutex> g(m_);
    for (auto &w : workers_) w->Stop();
    workers_.clear();
}

std::vector<std::shared_ptr<Worker>> Scheduler::Workers() const {
    std::lock_guard<std::mutex> g(m_);
    // A copy that shares ownership, so the workers in it remain usable after a reset.
    return workers_;
}

// Cues that cannot be read or are missing count as success and leave the existing jobs as they
// are. The first cue speaks for the whole cuelist, since ScheduleCuelist writes the same schedule
// into all of them.
Error Scheduler::ReSchedule(Playlist &pl) {
    std::vector<Effect> *effects = nullptr;
    if (Error e = pl.GetEffects(effects)) {
        log::printf("[Playlist::ReSchedule] Can't read effects of playlist %d (err:%v)", pl.Id, e);
        return {};
    }
    if (effects->empty()) {
        log::printf("[Playlist::ReSchedule] Playlist %d has no effects", pl.Id);
        return {};
    }
    // A copy, because ScheduleCuelist takes these strings by reference and rewrites the cues
    // meanwhile.
    const Effect first = effects->front();
    if (first.StartTime.empty() && first.StopTime.empty()) {
        // The effects lost their schedule: the old jobs go too.
        Reset(pl.Id);
        return {};
    }
    return ScheduleCuelist(pl, first.StartTime, first.StopTime, first.Repeat, first.RepeatMonth);
}

// The repeat, month list and time zone are checked before the old jobs are dropped, so an error
// there leaves them running. A time that does not parse counts as unset; with neither time set,
// the cuelist ends up without jobs and its cues without times.
Error ScheduleCuelist(Playlist &pl, const std::string &startText, const std::string &stopText, int repeat,
                      const std::string &months) {
    std::string repeatName;
    if (Error e = sched::repeatName(repeat, repeatName)) return e;
    pl.RepeatMonth = months;
    std::vector<int> monthList;
    if (Error e = sched::parseMonths(months, monthList)) return e;
    auto spaced = [](std::string t) {
        // Turns "2024-05-01=08:00:00" into the form parseTime reads; only the first '=' is
        // replaced.
        const auto eq = t.find('=');
        if (eq != std::string::npos) t[eq] = ' ';
        return t;
    };
    const std::string zone = tz::get();
    if (!tz::zoneLoadable(zone)) return Error("Not configured timezone");
    sched::Clock start, stop;
    const bool hasStart = sched::parseTime(spaced(startText), start);
    const bool hasStop = sched::parseTime(spaced(stopText), stop);
    log::printf("[Playlist::Schedule] Start time: %s, stop time: %s, now: %s",
                hasStart ? clockText(start) : std::string("unset"), hasStop ? clockText(stop) : std::string("unset"),
                timeText(std::time(nullptr)));

    // Null when the playlist has no scheduler yet or one of another type; either way a new one
    // takes its place.
    Scheduler *scheduler = dynamic_cast<Scheduler *>(pl.scheduler.get());
    if (!scheduler) {
        pl.scheduler = std::make_unique<Scheduler>(serverJobRunner());
        scheduler = static_cast<Scheduler *>(pl.scheduler.get());
    }
    // Old jobs go before new ones are added, or the cuelist would be started and stopped by both
    // sets.
    scheduler->Reset(pl.Id);
    if (hasStart && hasStop)
        scheduler->AddRange(pl.Id, repeat, start, stop, monthList);
    else if (hasStart)
        scheduler->Add(pl.Id, repeat, start, JobKind::Start, monthList);
    else if (hasStop)
        scheduler->Add(pl.Id, repeat, stop, JobKind::Stop, monthList);

    // The cues keep the texts as they were given, not the parsed times, so ReSchedule can pass
    // them in again later.
    for (Effect &e : pl.Effects) {
        e.StartTime = hasStart ? startText : std::string();
        e.StopTime = hasStop ? stopText : std::string();
        e.Repeat = repeat;
        e.RepeatMonth = months;
    }
    if (pl.UpdateEffects()) return Error("Failed to update cues");
    return {};
}

// Decides without touching anything. A range does not restart a cuelist that already plays, so
// moving from its start to its middle causes no second play. A start job plays regardless.
JobAction jobAction(JobKind kind, int where, bool playing) {
    switch (kind) {
    case JobKind::Range:
        if (where == sched::AtStart || where == sched::Inside || where == sched::Instant)
            return playing ? JobAction::AlreadyPlayed : JobAction::Play;
        // The end of a range has no effect on a cuelist that was stopped in the meantime.
        return where == sched::AtEnd && playing ? JobAction::Stop : JobAction::None;
    case JobKind::Start:
        return where != sched::Out ? JobAction::Play : JobAction::None;
    case JobKind::Stop:
        return where != sched::Out && playing ? JobAction::Stop : JobAction::None;
    }
    return JobAction::None;
}

// The returned runner answers false only when there is no player yet, which makes the worker try
// again at its next tick. A play or stop that fails is logged and still answers true, so it is not
// repeated.
JobRunner serverJobRunner() {
    return [](JobKind kind, int32_t id, int where) -> bool {
        // State check and action run in one task, so the cuelist's status cannot be changed by
        // another API task in between.
        return app::apiTasks().run([&]() -> bool {
            Player *player = getModule().GetPlayer();
            if (!player) return false;
            std::shared_ptr<Playlist> pl;
            // Get returns an error that is empty on success; an unknown id therefore counts as not
            // playing.
            const bool playing = !player->playlists()->Get(id, pl) && pl->Status == "play";
            const char *state = sched::posName(where);
            auto play = [&] {
                if (Error e = player->SmartPlay(id))
                    log::printf("[Playlist::Schedule] Worker state: '%s' and it can't play cuelist with id: %d", state,
                                id);
            };
            auto stop = [&] {
                if (Error e = player->StopPlaylistId(id))
                    log::printf("[Playlist::Schedule] Worker state: '%s' and it can't stop cuelist with id: %d", state,
                                id);
            };
            switch (jobAction(kind, where, playing)) {
            case JobAction::Play: play(); break;
            case JobAction::Stop: stop(); break;
            case JobAction::AlreadyPlayed: log::line("[Playlist::Schedule] Already played"); break;
            case JobAction::None: break;
            }
            return true;
        });
    };
}

} // namespace vx
