// The scheduler on a fake clock: the runs of every repeat kind, the position
// of now against a range, the job actions, worker tick sequences (month
// filters, the weekly range over several days, a runner that is not ready),
// setting a cuelist's schedule, and what a user sees over nights when the
// clocks change, month ends, clock jumps and a change of zone.

#include "playback/playlist.h"
#include "playback/scheduler.h"
#include "util/app.h"
#include "util/timezone.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace vx;

namespace {

sched::Clock clk(int y, int mo, int d, int h, int mi, int s) { return sched::Clock{y, mo, d, h, mi, s}; }

// An instant from UTC civil fields (the tests run with TZ=UTC).
std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm f {};
    f.tm_year = y - 1900;
    f.tm_mon = mo - 1;
    f.tm_mday = d;
    f.tm_hour = h;
    f.tm_min = mi;
    f.tm_sec = s;
    return ::timegm(&f);
}

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tz::set("UTC");
        char t[] = "/tmp/vx-sched-XXXXXX";
        dir_ = ::mkdtemp(t);
        ::mkdir((dir_ + "/playlists").c_str(), 0755);
        app::setDirs(dir_, "/tmp", "/tmp");
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(SchedulerTest, TimeTextsAndMonthLists) {
    struct Case {
        const char *text;
        bool parses;
        std::time_t at;
    };
    // Times as written, read in the process zone (UTC here).
    const Case times[] = {
        {"2024-06-01 20:00:00", true, utc(2024, 6, 1, 20, 0, 0)},
        {"2024-06-01 7:05:09", true, utc(2024, 6, 1, 7, 5, 9)},
        {"2024-02-29 00:00:00", true, utc(2024, 2, 29, 0, 0, 0)},
        {"2023-02-29 00:00:00", false, 0},
        {"2024-06-31 00:00:00", false, 0},
        {"2024-06-01 24:00:00", false, 0},
        {"2024-06-01 20:60:00", false, 0},
        {"2024-06-01=20:00:00", false, 0}, // the route's "=" is replaced before parsing
        {"2024-06-01 8:00:00pm", false, 0},
        {"0", false, 0},
        {"", false, 0},
        {"24-06-01 20:00:00", false, 0},
    };
    for (const auto &c : times) {
        sched::Clock t;
        EXPECT_EQ(sched::parseTime(c.text, t), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(sched::instant(t), c.at) << c.text;
        }
    }
    struct MonthCase {
        const char *text;
        bool ok;
        std::vector<int> months;
    };
    const MonthCase months[] = {
        {"", true, {}}, {"6,7,8", true, {6, 7, 8}}, {"12", true, {12}},
        {"1,,2", false, {}}, {"June", false, {}}, {"1,", false, {}}, {" 1", false, {}},
    };
    for (const auto &c : months) {
        std::vector<int> out;
        Error e = sched::parseMonths(c.text, out);
        EXPECT_EQ(e.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.months) << c.text;
        } else {
            EXPECT_EQ(e.message(), "Incorrect month repeat value");
        }
    }
    std::string name;
    EXPECT_EQ(sched::repeatName(7, name).message(), "Invalid repeat type");
    EXPECT_EQ(sched::repeatName(-1, name).message(), "Invalid repeat type");
    ASSERT_FALSE(sched::repeatName(6, name));
    EXPECT_EQ(name, "Every minute");
}

TEST_F(SchedulerTest, TimesAreReadInTheProcessZone) {
    if (!tz::zoneLoadable("Europe/Riga")) GTEST_SKIP() << "no zone database";
    tz::set("Europe/Riga");
    struct Case {
        const char *text;
        std::time_t epoch; // seconds since 1970 UTC
    };
    const Case cases[] = {
        {"2024-07-01 12:00:00", 1719824400}, // summer time, UTC+3
        {"2024-01-15 12:00:00", 1705312800}, // winter time, UTC+2
    };
    for (const auto &c : cases) {
        sched::Clock t;
        ASSERT_TRUE(sched::parseTime(c.text, t)) << c.text;
        EXPECT_EQ(sched::instant(t), c.epoch) << c.text;
    }
    // A daily start keeps its wall-clock time across the change to summer time.
    sched::Schedule daily{1, clk(2024, 1, 15, 12, 0, 0), std::nullopt, {}};
    auto r = sched::runAt(daily, 1719792000 /* 2024-07-01 03:00 local */, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 1719824400);
    tz::set("UTC");
}

TEST_F(SchedulerTest, RunsOfEveryRepeatKind) {
    const sched::Clock S = clk(2024, 6, 1, 20, 15, 30); // a Saturday
    const sched::Clock E = clk(2024, 6, 3, 2, 45, 10);  // the Monday after
    struct Case {
        int repeat;
        std::time_t now;
        int back;
        std::time_t start, end;
    };
    const Case cases[] = {
        {0, utc(2030, 1, 1, 0, 0, 0), 0, utc(2024, 6, 1, 20, 15, 30), utc(2024, 6, 3, 2, 45, 10)},
        // Daily: the end's time comes before the start's, so the run ends the
        // next day; yesterday's run is the one before.
        {1, utc(2024, 7, 15, 10, 0, 0), 0, utc(2024, 7, 15, 20, 15, 30), utc(2024, 7, 16, 2, 45, 10)},
        {1, utc(2024, 7, 15, 10, 0, 0), 1, utc(2024, 7, 14, 20, 15, 30), utc(2024, 7, 15, 2, 45, 10)},
        // Weekly: from the start's weekday to the end's.
        {2, utc(2024, 6, 8, 10, 0, 0), 0, utc(2024, 6, 8, 20, 15, 30), utc(2024, 6, 10, 2, 45, 10)},
        {2, utc(2024, 6, 9, 23, 0, 0), 0, utc(2024, 6, 8, 20, 15, 30), utc(2024, 6, 10, 2, 45, 10)},
        {2, utc(2024, 6, 11, 2, 0, 0), 0, utc(2024, 6, 8, 20, 15, 30), utc(2024, 6, 10, 2, 45, 10)},
        {2, utc(2024, 6, 7, 20, 15, 30), 0, utc(2024, 6, 1, 20, 15, 30), utc(2024, 6, 3, 2, 45, 10)},
        {2, utc(2024, 6, 8, 10, 0, 0), 1, utc(2024, 6, 1, 20, 15, 30), utc(2024, 6, 3, 2, 45, 10)},
        // Weekly over a month's end.
        {2, utc(2024, 7, 1, 1, 0, 0), 0, utc(2024, 6, 29, 20, 15, 30), utc(2024, 7, 1, 2, 45, 10)},
        {3, utc(2024, 9, 10, 0, 0, 0), 0, utc(2024, 9, 1, 20, 15, 30), utc(2024, 9, 3, 2, 45, 10)},
        {3, utc(2024, 9, 10, 0, 0, 0), 1, utc(2024, 8, 1, 20, 15, 30), utc(2024, 8, 3, 2, 45, 10)},
        {3, utc(2025, 1, 2, 0, 0, 0), 1, utc(2024, 12, 1, 20, 15, 30), utc(2024, 12, 3, 2, 45, 10)},
        {4, utc(2026, 12, 31, 0, 0, 0), 0, utc(2026, 6, 1, 20, 15, 30), utc(2026, 6, 3, 2, 45, 10)},
        {5, utc(2024, 7, 15, 10, 40, 0), 0, utc(2024, 7, 15, 10, 15, 30), utc(2024, 7, 15, 10, 45, 10)},
        // Every minute: second 30 to second 10 runs over the minute.
        {6, utc(2024, 7, 15, 10, 40, 5), 0, utc(2024, 7, 15, 10, 40, 30), utc(2024, 7, 15, 10, 41, 10)},
        {6, utc(2024, 7, 15, 10, 40, 5), 1, utc(2024, 7, 15, 10, 39, 30), utc(2024, 7, 15, 10, 40, 10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("repeat " + std::to_string(c.repeat) + " now " + std::to_string(c.now));
        const auto r = sched::runAt(sched::Schedule{c.repeat, S, E, {}}, c.now, c.back);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->start, c.start);
        ASSERT_TRUE(r->end.has_value());
        EXPECT_EQ(*r->end, c.end);
    }
    // Without an end the run has none. A monthly run on the 31st exists only
    // in months with 31 days; a range whose end day the month lacks ends on
    // the day it rolls over to.
    auto r = sched::runAt(sched::Schedule{3, clk(2024, 5, 31, 8, 0, 0), std::nullopt, {}}, utc(2024, 5, 10, 0, 0, 0), 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->end.has_value());
    EXPECT_EQ(r->start, utc(2024, 5, 31, 8, 0, 0));
    EXPECT_FALSE(sched::runAt(sched::Schedule{3, clk(2024, 5, 31, 8, 0, 0), std::nullopt, {}}, utc(2024, 4, 10, 0, 0, 0), 0));
    r = sched::runAt(sched::Schedule{3, clk(2024, 5, 30, 20, 0, 0), clk(2024, 5, 31, 2, 0, 0), {}},
                     utc(2024, 4, 10, 0, 0, 0), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, utc(2024, 4, 30, 20, 0, 0));
    EXPECT_EQ(*r->end, utc(2024, 5, 1, 2, 0, 0));
    // A month not in the list has no run.
    EXPECT_FALSE(sched::runAt(sched::Schedule{1, S, E, {5, 7}}, utc(2024, 6, 10, 0, 0, 0), 0));
}

TEST_F(SchedulerTest, DailyRunsOnTheNightsTheClocksChange) {
    if (!tz::zoneLoadable("Europe/Berlin")) GTEST_SKIP() << "no zone database";
    tz::set("Europe/Berlin");
    // Berlin: on 2024-03-31 the clock goes from 02:00 CET to 03:00 CEST (01:00
    // UTC); on 2024-10-27 from 03:00 CEST back to 02:00 CET (01:00 UTC).
    struct Case {
        const char *name;
        sched::Clock start;
        std::optional<sched::Clock> end;
        std::time_t now;
        bool runs;
        std::time_t runStart, runEnd; // runEnd 0: no end
    };
    const Case cases[] = {
        {"start in the skipped hour", clk(2024, 1, 1, 2, 30, 0), std::nullopt, utc(2024, 3, 31, 12, 0, 0), true,
         utc(2024, 3, 31, 1, 0, 0), 0},
        {"end in the skipped hour", clk(2024, 1, 1, 1, 30, 0), clk(2024, 1, 1, 2, 30, 0), utc(2024, 3, 31, 12, 0, 0),
         true, utc(2024, 3, 31, 0, 30, 0), utc(2024, 3, 31, 1, 0, 0)},
        {"a range inside the skipped hour", clk(2024, 1, 1, 2, 10, 0), clk(2024, 1, 1, 2, 50, 0),
         utc(2024, 3, 31, 12, 0, 0), false, 0, 0},
        {"start-only in the repeated hour: the first", clk(2024, 1, 1, 2, 30, 0), std::nullopt,
         utc(2024, 10, 27, 12, 0, 0), true, utc(2024, 10, 27, 0, 30, 0), 0},
        {"a range inside the repeated hour plays once", clk(2024, 1, 1, 2, 10, 0), clk(2024, 1, 1, 2, 50, 0),
         utc(2024, 10, 27, 12, 0, 0), true, utc(2024, 10, 27, 0, 10, 0), utc(2024, 10, 27, 0, 50, 0)},
        {"a range from the repeated hour plays its written hour", clk(2024, 1, 1, 2, 30, 0), clk(2024, 1, 1, 3, 30, 0),
         utc(2024, 10, 27, 12, 0, 0), true, utc(2024, 10, 27, 1, 30, 0), utc(2024, 10, 27, 2, 30, 0)},
        {"a range into the repeated hour ends at its first showing", clk(2024, 1, 1, 1, 30, 0),
         clk(2024, 1, 1, 2, 30, 0), utc(2024, 10, 27, 12, 0, 0), true, utc(2024, 10, 26, 23, 30, 0),
         utc(2024, 10, 27, 0, 30, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = sched::runAt(sched::Schedule{1, c.start, c.end, {}}, c.now, 0);
        ASSERT_EQ(r.has_value(), c.runs);
        if (!r) continue;
        EXPECT_EQ(r->start, c.runStart);
        EXPECT_EQ(r->end.value_or(0), c.runEnd);
    }
    tz::set("UTC");
}

TEST_F(SchedulerTest, PositionOfNowAgainstTheRange) {
    const std::time_t a = utc(2024, 1, 1, 22, 0, 0), b = utc(2024, 1, 2, 2, 0, 0);
    struct Case {
        std::time_t now, start;
        std::optional<std::time_t> end;
        int pos;
    };
    const Case cases[] = {
        {a - 1, a, b, sched::Out},        {a, a, b, sched::AtStart},  {a + 1, a, b, sched::Inside},
        {b - 1, a, b, sched::Inside},     {b, a, b, sched::AtEnd},    {b + 1, a, b, sched::Out},
        {a, a, std::nullopt, sched::Instant}, {a + 1, a, std::nullopt, sched::Out},
        {a, a, a, sched::Instant},        {a + 1, a, a, sched::Out},
        // Over midnight: the start after the end on the same day.
        {utc(2024, 1, 1, 23, 0, 0), utc(2024, 1, 1, 22, 0, 0), utc(2024, 1, 1, 2, 0, 0), sched::Inside},
        {utc(2024, 1, 1, 1, 0, 0), utc(2024, 1, 1, 22, 0, 0), utc(2024, 1, 1, 2, 0, 0), sched::Inside},
        {utc(2024, 1, 1, 2, 0, 0), utc(2024, 1, 1, 22, 0, 0), utc(2024, 1, 1, 2, 0, 0), sched::AtEnd},
        {utc(2024, 1, 1, 22, 0, 0), utc(2024, 1, 1, 22, 0, 0), utc(2024, 1, 1, 2, 0, 0), sched::AtStart},
        {utc(2024, 1, 1, 12, 0, 0), utc(2024, 1, 1, 22, 0, 0), utc(2024, 1, 1, 2, 0, 0), sched::Out},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sched::position(c.now, c.start, c.end), c.pos) << c.now << " " << c.start;
}

TEST_F(SchedulerTest, JobActions) {
    using A = JobAction;
    struct Case {
        JobKind kind;
        int where;
        bool playing;
        A action;
    };
    const Case cases[] = {
        {JobKind::Range, sched::AtStart, false, A::Play},  {JobKind::Range, sched::Inside, false, A::Play},
        {JobKind::Range, sched::Instant, false, A::Play},  {JobKind::Range, sched::Inside, true, A::AlreadyPlayed},
        {JobKind::Range, sched::AtEnd, true, A::Stop},     {JobKind::Range, sched::AtEnd, false, A::None},
        {JobKind::Range, sched::Out, true, A::None},       {JobKind::Start, sched::Instant, true, A::Play},
        {JobKind::Start, sched::Inside, false, A::Play},   {JobKind::Start, sched::Out, false, A::None},
        {JobKind::Stop, sched::Instant, true, A::Stop},    {JobKind::Stop, sched::Instant, false, A::None},
        {JobKind::Stop, sched::Out, true, A::None},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jobAction(c.kind, c.where, c.playing), c.action)
            << static_cast<int>(c.kind) << " " << c.where << " " << c.playing;
}

// A worker driven tick by tick; every job run is recorded as its position.
struct Driven {
    std::vector<int> runs;
    bool ready = true;
    std::shared_ptr<Worker> worker;
    Driven(JobKind kind, int repeat, sched::Clock start, std::optional<sched::Clock> end, std::vector<int> months = {}) {
        worker = std::make_shared<Worker>(5, kind, sched::Schedule{repeat, start, end, std::move(months)},
                                          [this](JobKind, int32_t id, int where) {
                                              EXPECT_EQ(id, 5);
                                              if (!ready) return false;
                                              runs.push_back(where);
                                              return true;
                                          });
    }
};

TEST_F(SchedulerTest, WorkerTicksFireOnEveryChangeOfPosition) {
    struct Step {
        std::time_t now;
        std::vector<int> runs; // all runs so far
        bool alive;
    };
    struct Case {
        const char *name;
        JobKind kind;
        int repeat;
        sched::Clock start;
        std::optional<sched::Clock> end;
        std::vector<int> months;
        std::vector<Step> steps;
    };
    const sched::Clock d22 = clk(2024, 3, 4, 22, 0, 0), d02 = clk(2024, 3, 4, 2, 0, 0);
    const std::vector<Case> cases = {
        {"daily over midnight", JobKind::Range, 1, d22, d02, {},
         {{utc(2024, 3, 10, 21, 59, 59), {}, true},
          {utc(2024, 3, 10, 22, 0, 0), {1}, true},
          {utc(2024, 3, 10, 22, 0, 1), {1, 3}, true},
          {utc(2024, 3, 11, 1, 59, 59), {1, 3}, true},
          {utc(2024, 3, 11, 2, 0, 0), {1, 3, 2}, true},
          {utc(2024, 3, 11, 2, 0, 1), {1, 3, 2, 0}, true}}},
        {"first tick inside a running range", JobKind::Range, 1, d22, d02, {},
         {{utc(2024, 3, 10, 23, 30, 0), {3}, true}, {utc(2024, 3, 10, 23, 30, 1), {3}, true}}},
        {"daily start at 07:30", JobKind::Start, 1, clk(2024, 1, 1, 7, 30, 0), std::nullopt, {},
         {{utc(2024, 5, 5, 7, 29, 59), {}, true},
          {utc(2024, 5, 5, 7, 30, 0), {4}, true},
          {utc(2024, 5, 5, 7, 30, 1), {4, 0}, true},
          {utc(2024, 5, 6, 7, 30, 0), {4, 0, 4}, true}}},
        {"no repeat instant ends its worker", JobKind::Start, 0, clk(2024, 1, 1, 7, 30, 0), std::nullopt, {},
         {{utc(2024, 1, 1, 7, 29, 59), {}, true}, {utc(2024, 1, 1, 7, 30, 0), {4}, false}}},
        {"no repeat range keeps its worker", JobKind::Range, 0, clk(2024, 1, 1, 7, 0, 0), clk(2024, 1, 1, 8, 0, 0), {},
         {{utc(2024, 1, 1, 7, 0, 0), {1}, true},
          {utc(2024, 1, 1, 8, 0, 0), {1, 2}, true},
          {utc(2024, 1, 1, 9, 0, 0), {1, 2, 0}, true},
          {utc(2024, 1, 2, 7, 0, 0), {1, 2, 0}, true}}},
        {"december only", JobKind::Range, 1, d22, clk(2024, 3, 4, 23, 0, 0), {12},
         {{utc(2024, 6, 1, 22, 0, 0), {}, true},
          {utc(2024, 6, 1, 22, 30, 0), {}, true},
          {utc(2024, 12, 1, 22, 30, 0), {3}, true},
          {utc(2024, 12, 1, 23, 0, 0), {3, 2}, true}}},
        // Saturday 20:00 to Monday 02:00: the range stops on the Monday.
        {"weekly over three days", JobKind::Range, 2, clk(2024, 6, 1, 20, 0, 0), clk(2024, 6, 3, 2, 0, 0), {},
         {{utc(2024, 6, 8, 20, 0, 0), {1}, true},
          {utc(2024, 6, 9, 12, 0, 0), {1, 3}, true},
          {utc(2024, 6, 10, 2, 0, 0), {1, 3, 2}, true},
          {utc(2024, 6, 10, 2, 0, 1), {1, 3, 2, 0}, true},
          {utc(2024, 6, 11, 2, 0, 0), {1, 3, 2, 0}, true},
          {utc(2024, 6, 15, 20, 0, 0), {1, 3, 2, 0, 1}, true}}},
        {"weekly start only on its weekday", JobKind::Start, 2, clk(2024, 6, 1, 9, 0, 0), std::nullopt, {},
         {{utc(2024, 6, 2, 9, 0, 0), {}, true}, {utc(2024, 6, 8, 9, 0, 0), {4}, true}}},
        {"monthly on the 31st skips April", JobKind::Start, 3, clk(2024, 1, 31, 8, 0, 0), std::nullopt, {},
         {{utc(2024, 4, 30, 8, 0, 0), {}, true},
          {utc(2024, 5, 1, 8, 0, 0), {}, true},
          {utc(2024, 5, 31, 8, 0, 0), {4}, true}}},
        // A slow job or a busy machine can make the next tick come seconds late:
        // the skipped seconds are looked at, so the stop (or start) still comes.
        {"a skipped end second still stops", JobKind::Range, 0, clk(2024, 1, 1, 7, 0, 0), clk(2024, 1, 1, 8, 0, 0), {},
         {{utc(2024, 1, 1, 7, 59, 58), {3}, true}, {utc(2024, 1, 1, 8, 0, 1), {3, 2, 0}, true}}},
        {"a skipped start second still starts", JobKind::Start, 1, clk(2024, 1, 1, 7, 30, 0), std::nullopt, {},
         {{utc(2024, 5, 5, 7, 29, 58), {}, true}, {utc(2024, 5, 5, 7, 30, 1), {4, 0}, true}}},
        {"every minute", JobKind::Stop, 6, clk(2024, 1, 1, 0, 0, 15), std::nullopt, {},
         {{utc(2024, 1, 1, 3, 3, 15), {4}, true}, {utc(2024, 1, 1, 3, 3, 16), {4, 0}, true},
          {utc(2024, 1, 1, 3, 4, 15), {4, 0, 4}, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Driven d(c.kind, c.repeat, c.start, c.end, c.months);
        for (const auto &s : c.steps) {
            EXPECT_EQ(d.worker->tick(s.now), s.alive) << s.now;
            EXPECT_EQ(d.runs, s.runs) << s.now;
        }
    }
}

TEST_F(SchedulerTest, AJobThatFindsNoPlayerIsTriedAgainNextTick) {
    Driven d(JobKind::Range, 1, clk(2024, 1, 1, 10, 0, 0), clk(2024, 1, 1, 11, 0, 0));
    d.ready = false;
    EXPECT_TRUE(d.worker->tick(utc(2024, 2, 2, 10, 30, 0)));
    EXPECT_EQ(d.worker->State(), 0);
    d.ready = true;
    EXPECT_TRUE(d.worker->tick(utc(2024, 2, 2, 10, 30, 1)));
    EXPECT_EQ(d.runs, std::vector<int>{3});
    EXPECT_EQ(d.worker->State(), 3);
    // Stopping is idempotent, and a stopped worker does nothing.
    EXPECT_TRUE(d.worker->Stop());
    EXPECT_FALSE(d.worker->Stop());
    EXPECT_FALSE(d.worker->tick(utc(2024, 2, 2, 11, 0, 0)));
    EXPECT_EQ(d.runs, std::vector<int>{3});
}

// A cuelist with two effects and a scheduler whose workers do not run.
struct Cuelist {
    Playlist pl;
    std::vector<std::pair<JobKind, int>> runs;
    Scheduler *scheduler = nullptr;
    explicit Cuelist(JobRunner runner = [](JobKind, int32_t, int) { return true; }) {
        pl.Id = 5;
        pl.Path = "playlists/5.json";
        pl.Effects.resize(2);
        pl.Effects[0].Id = 1;
        pl.Effects[1].Id = 2;
        pl.is_loaded = true;
        auto s = std::make_unique<Scheduler>(std::move(runner), false);
        scheduler = s.get();
        pl.scheduler = std::move(s);
    }
    std::vector<JobKind> kinds() const {
        std::vector<JobKind> out;
        for (auto &w : scheduler->Workers()) out.push_back(w->Kind());
        return out;
    }
};

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(SchedulerTest, SettingACuelistsSchedule) {
    Cuelist c;
    ASSERT_FALSE(ScheduleCuelist(c.pl, "2024-06-01=20:00:00", "2024-06-01=23:30:00", 1, "6,7,8"));
    EXPECT_EQ(c.kinds(), std::vector<JobKind>{JobKind::Range});
    for (const auto &e : c.pl.Effects) {
        EXPECT_EQ(e.StartTime, "2024-06-01=20:00:00");
        EXPECT_EQ(e.StopTime, "2024-06-01=23:30:00");
        EXPECT_EQ(e.Repeat, 1);
        EXPECT_EQ(e.RepeatMonth, "6,7,8");
    }
    EXPECT_EQ(c.pl.RepeatMonth, "6,7,8");
    const std::string file = slurp(dir_ + "/playlists/5.json");
    EXPECT_NE(file.find("\"StartTime\":\"2024-06-01=20:00:00\",\"StopTime\":\"2024-06-01=23:30:00\",\"repeat\":1,"
                        "\"repeatMonth\":\"6,7,8\""),
              std::string::npos)
        << file;

    // Refusals leave the jobs as they were.
    struct Refusal {
        const char *start;
        int repeat;
        const char *months;
        const char *tzName;
        std::string error;
    };
    const Refusal refusals[] = {
        {"2024-06-01=07:00:00", 7, "", "UTC", "Invalid repeat type"},
        {"2024-06-01=07:00:00", 1, "1,,2", "UTC", "Incorrect month repeat value"},
        {"2024-06-01=07:00:00", 1, "June", "UTC", "Incorrect month repeat value"},
        {"2024-06-01=07:00:00", 1, "", "Nowhere/Atlantis", "Not configured timezone"},
    };
    for (const auto &r : refusals) {
        tz::set(r.tzName);
        EXPECT_EQ(ScheduleCuelist(c.pl, r.start, "0", r.repeat, r.months).message(), r.error);
        EXPECT_EQ(c.kinds(), std::vector<JobKind>{JobKind::Range}) << r.error;
        tz::set("UTC");
    }

    // Only a start, only a stop; "am"/"pm" texts do not parse and count as unset.
    ASSERT_FALSE(ScheduleCuelist(c.pl, "2024-06-01=07:00:00", "0", 1, ""));
    EXPECT_EQ(c.kinds(), std::vector<JobKind>{JobKind::Start});
    EXPECT_EQ(c.pl.Effects[0].StopTime, "");
    ASSERT_FALSE(ScheduleCuelist(c.pl, "2024-06-01=7:00:00am", "2024-06-01=08:00:00", 0, ""));
    EXPECT_EQ(c.kinds(), std::vector<JobKind>{JobKind::Stop});
    EXPECT_EQ(c.pl.Effects[0].StartTime, "");
    EXPECT_EQ(c.pl.Effects[1].StopTime, "2024-06-01=08:00:00");

    // "0" and "0" clear the schedule.
    ASSERT_FALSE(ScheduleCuelist(c.pl, "0", "0", 1, ""));
    EXPECT_TRUE(c.kinds().empty());
    EXPECT_EQ(c.pl.Effects[0].StartTime, "");
    EXPECT_EQ(c.pl.Effects[0].StopTime, "");
}

TEST_F(SchedulerTest, ReScheduleFollowsTheEffectsAndDropsALostSchedule) {
    Cuelist c;
    c.pl.Effects[0].StartTime = "2024-06-01=20:00:00";
    c.pl.Effects[0].StopTime = "2024-06-01=21:00:00";
    c.pl.Effects[0].Repeat = 1;
    ASSERT_FALSE(c.scheduler->ReSchedule(c.pl));
    EXPECT_EQ(c.kinds(), std::vector<JobKind>{JobKind::Range});
    // Only the first effect counts: the second now carries the same schedule.
    EXPECT_EQ(c.pl.Effects[1].StartTime, "2024-06-01=20:00:00");

    // Effects posted without a schedule: the old jobs go.
    for (auto &e : c.pl.Effects) e.StartTime = e.StopTime = "";
    ASSERT_FALSE(c.scheduler->ReSchedule(c.pl));
    EXPECT_TRUE(c.kinds().empty());

    // A stored schedule that no longer checks out is an error of ReSchedule.
    c.pl.Effects[0].StartTime = "2024-06-01=20:00:00";
    c.pl.Effects[0].Repeat = 9;
    EXPECT_EQ(c.scheduler->ReSchedule(c.pl).message(), "Invalid repeat type");
}

// ---- What a user sees over clock changes ----

// "2024-03-31 03:00:00 +0200": a time on a site's clock with its offset.
std::time_t at(const std::string &text) {
    int y, mo, d, h, mi, sec, off;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %d", &y, &mo, &d, &h, &mi, &sec, &off) != 7) {
        ADD_FAILURE() << "bad time in the table: " << text;
        return 0;
    }
    const int sign = off < 0 ? -1 : 1;
    off *= sign;
    return utc(y, mo, d, h, mi, sec) - sign * ((off / 100) * 3600 + (off % 100) * 60);
}

std::string shown(std::time_t t) {
    struct tm f {};
    ::gmtime_r(&t, &f);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &f);
    return buf;
}

// The clock runs second by second from `from` to `to` (both included), in
// `zone` when it is set (the device's zone is changed as the leg begins);
// from one leg to the next it jumps.
struct Leg {
    std::string from, to;
    const char *zone = nullptr;
};

// Starts and stops of the cuelist, each at an instant: "play 2024-...Z".
using Events = std::vector<std::string>;
Events ev(std::initializer_list<std::pair<const char *, const char *>> list) {
    Events out;
    for (const auto &e : list) out.push_back(std::string(e.first) + " " + shown(at(e.second)));
    return out;
}
// A run from every `step` seconds from `first` to `last`, lasting `length`.
Events every(const char *first, const char *last, int step, int length) {
    Events out;
    for (std::time_t t = at(first); t <= at(last); t += step) {
        out.push_back("play " + shown(t));
        out.push_back("stop " + shown(t + length));
    }
    return out;
}

TEST_F(SchedulerTest, WhatTheUserSeesOverClockChangesMonthEndsAndJumps) {
    if (!tz::zoneLoadable("Europe/Berlin") || !tz::zoneLoadable("America/New_York"))
        GTEST_SKIP() << "no zone database";
    struct Row {
        const char *name;
        const char *zone; // the device's zone when the schedule is set
        const char *start, *stop;
        int repeat;
        const char *months;
        const char *before; // the cuelist's status before the first tick
        std::vector<Leg> legs;
        Events events;
        const char *after; // its status after the last tick
    };
    const char *berlin = "Europe/Berlin", *newYork = "America/New_York";
    const std::vector<Row> rows = {
        // A start in the hour the clock skips: the range starts as the clock
        // leaves the gap and ends at its end; the next day as written.
        {"1: Berlin daily 02:30-03:10 over the spring change", berlin, "2024-03-01=02:30:00", "2024-03-01=03:10:00", 1,
         "", "idle",
         {{"2024-03-30 23:59:00 +0100", "2024-03-31 03:15:00 +0200"},
          {"2024-04-01 02:25:00 +0200", "2024-04-01 03:15:00 +0200"}},
         ev({{"play", "2024-03-31 03:00:00 +0200"}, {"stop", "2024-03-31 03:10:00 +0200"},
             {"play", "2024-04-01 02:30:00 +0200"}, {"stop", "2024-04-01 03:10:00 +0200"}}),
         "idle"},
        // An end in the skipped hour: the range ends as the clock leaves it.
        {"1: New York daily 01:45-02:30 over the spring change", newYork, "2024-03-01=01:45:00", "2024-03-01=02:30:00",
         1, "", "idle",
         {{"2024-03-09 23:59:00 -0500", "2024-03-10 03:15:00 -0400"},
          {"2024-03-11 01:40:00 -0400", "2024-03-11 02:35:00 -0400"}},
         ev({{"play", "2024-03-10 01:45:00 -0500"}, {"stop", "2024-03-10 03:00:00 -0400"},
             {"play", "2024-03-11 01:45:00 -0400"}, {"stop", "2024-03-11 02:30:00 -0400"}}),
         "idle"},
        // The repeated hour of the autumn change gets its runs twice.
        {"2: Berlin every minute :00-:30 over the autumn change", berlin, "2024-10-01=00:00:00", "2024-10-01=00:00:30", 6,
         "", "idle", {{"2024-10-27 01:58:45 +0200", "2024-10-27 03:01:45 +0100"}},
         every("2024-10-27 01:59:00 +0200", "2024-10-27 03:01:00 +0100", 60, 30), "idle"},
        {"2: Berlin hourly :15-:45 over the autumn change", berlin, "2024-10-01=00:15:00", "2024-10-01=00:45:00", 5, "",
         "idle", {{"2024-10-27 01:00:00 +0200", "2024-10-27 04:00:00 +0100"}},
         every("2024-10-27 01:15:00 +0200", "2024-10-27 03:15:00 +0100", 3600, 1800), "idle"},
        {"2: New York every minute :00-:30 over the autumn change", newYork, "2024-10-01=00:00:00",
         "2024-10-01=00:00:30", 6, "", "idle", {{"2024-11-03 00:58:45 -0400", "2024-11-03 02:01:45 -0500"}},
         every("2024-11-03 00:59:00 -0400", "2024-11-03 02:01:00 -0500", 60, 30), "idle"},
        {"2: New York hourly :15-:45 over the autumn change", newYork, "2024-10-01=00:15:00", "2024-10-01=00:45:00", 5,
         "", "idle", {{"2024-11-03 00:00:00 -0400", "2024-11-03 03:00:00 -0500"}},
         every("2024-11-03 00:15:00 -0400", "2024-11-03 02:15:00 -0500", 3600, 1800), "idle"},
        // A start in the skipped hour fires as the clock leaves the gap, in
        // every zone.
        {"3: New York daily start 02:30 on the spring change", newYork, "2024-03-01=02:30:00", "0", 1, "", "idle",
         {{"2024-03-10 01:00:00 -0500", "2024-03-10 03:45:00 -0400"}}, ev({{"play", "2024-03-10 03:00:00 -0400"}}),
         "play"},
        {"3: Berlin daily start 02:30 on the spring change", berlin, "2024-03-01=02:30:00", "0", 1, "", "idle",
         {{"2024-03-31 01:00:00 +0100", "2024-03-31 03:45:00 +0200"}}, ev({{"play", "2024-03-31 03:00:00 +0200"}}),
         "play"},
        // A time entered on the change day inside the gap keeps its clock
        // fields on later days.
        {"4: Berlin daily start entered as 2024-03-31 02:30", berlin, "2024-03-31=02:30:00", "0", 1, "", "idle",
         {{"2024-04-01 02:00:00 +0200", "2024-04-01 03:45:00 +0200"}}, ev({{"play", "2024-04-01 02:30:00 +0200"}}),
         "play"},
        // The clock set forward past a range's end (or a stop instant).
        {"5: Berlin daily 10:00-10:01, the clock set to 10:30", berlin, "2024-06-01=10:00:00", "2024-06-01=10:01:00", 1,
         "", "idle",
         {{"2024-06-03 09:59:50 +0200", "2024-06-03 10:00:30 +0200"},
          {"2024-06-03 10:30:00 +0200", "2024-06-03 10:30:05 +0200"}},
         ev({{"play", "2024-06-03 10:00:00 +0200"}, {"stop", "2024-06-03 10:30:00 +0200"}}), "idle"},
        {"5: Berlin daily stop 10:01 jumped over", berlin, "0", "2024-06-01=10:01:00", 1, "", "play",
         {{"2024-06-03 09:59:50 +0200", "2024-06-03 10:00:30 +0200"},
          {"2024-06-03 10:30:00 +0200", "2024-06-03 10:30:05 +0200"}},
         ev({{"stop", "2024-06-03 10:30:00 +0200"}}), "idle"},
        // Month ends: the month list decides whether a range starts, a range
        // that started ends at its end, one that did not plays no tail.
        {"6: Berlin daily 22:00-02:00 in June ends on 1 July", berlin, "2024-06-01=22:00:00", "2024-06-01=02:00:00", 1,
         "6", "idle",
         {{"2024-06-30 21:59:30 +0200", "2024-06-30 22:00:30 +0200"},
          {"2024-07-01 01:59:30 +0200", "2024-07-01 02:00:30 +0200"}},
         ev({{"play", "2024-06-30 22:00:00 +0200"}, {"stop", "2024-07-01 02:00:00 +0200"}}), "idle"},
        {"6: Berlin daily 22:00-02:00 in June plays no tail on 1 June", berlin, "2024-06-01=22:00:00",
         "2024-06-01=02:00:00", 1, "6", "idle",
         {{"2024-05-31 21:59:30 +0200", "2024-05-31 22:00:30 +0200"},
          {"2024-06-01 01:59:00 +0200", "2024-06-01 02:00:30 +0200"},
          {"2024-06-01 21:59:30 +0200", "2024-06-01 22:00:30 +0200"}},
         ev({{"play", "2024-06-01 22:00:00 +0200"}}), "play"},
        {"6: Berlin monthly 30th 20:00 to 31st 02:00 in April", berlin, "2024-03-30=20:00:00", "2024-03-31=02:00:00", 3,
         "", "idle",
         {{"2024-04-30 19:59:30 +0200", "2024-04-30 20:00:30 +0200"},
          {"2024-05-01 01:59:30 +0200", "2024-05-01 02:00:30 +0200"}},
         ev({{"play", "2024-04-30 20:00:00 +0200"}, {"stop", "2024-05-01 02:00:00 +0200"}}), "idle"},
        // 29 February: leap years only.
        {"7: Berlin yearly start on 29 February", berlin, "2024-02-29=08:00:00", "0", 4, "", "idle",
         {{"2025-03-01 07:59:30 +0100", "2025-03-01 08:00:30 +0100"},
          {"2028-02-29 07:59:30 +0100", "2028-02-29 08:00:30 +0100"}},
         ev({{"play", "2028-02-29 08:00:00 +0100"}}), "play"},
        // The zone changed from Berlin to New York: 20:00 is 20:00 on the
        // device's clock, not 20:00 in Berlin.
        {"8: daily 20:00-20:10 set in Berlin, zone changed to New York", berlin, "2024-06-01=20:00:00",
         "2024-06-01=20:10:00", 1, "", "idle",
         {{"2024-06-03 12:00:00 +0200", "2024-06-03 12:00:05 +0200"},
          {"2024-06-03 13:59:30 -0400", "2024-06-03 14:10:30 -0400", newYork},
          {"2024-06-03 19:59:30 -0400", "2024-06-03 20:10:30 -0400"}},
         ev({{"play", "2024-06-03 20:00:00 -0400"}, {"stop", "2024-06-03 20:10:00 -0400"}}), "idle"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string status = row.before;
        Events seen;
        std::time_t now = 0;
        // The player control as the server's runner drives it.
        Cuelist c([&](JobKind kind, int32_t, int where) {
            switch (jobAction(kind, where, status == "play")) {
            case JobAction::Play:
                status = "play";
                seen.push_back("play " + shown(now));
                break;
            case JobAction::Stop:
                status = "idle";
                seen.push_back("stop " + shown(now));
                break;
            default: break;
            }
            return true;
        });
        tz::set(row.zone);
        ASSERT_FALSE(ScheduleCuelist(c.pl, row.start, row.stop, row.repeat, row.months));
        const auto workers = c.scheduler->Workers();
        ASSERT_EQ(workers.size(), 1u);
        for (const Leg &leg : row.legs) {
            if (leg.zone) tz::set(leg.zone);
            for (now = at(leg.from); now <= at(leg.to); ++now) workers[0]->tick(now);
        }
        EXPECT_EQ(seen, row.events);
        EXPECT_EQ(status, row.after);
    }
    tz::set("UTC");
}

} // namespace
