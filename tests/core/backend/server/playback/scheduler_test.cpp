// The scheduler on a fake clock: projection of every repeat kind, the position
// of now against a range, the job actions, worker tick sequences (month
// filters, the weekly range over several days, a runner that is not ready),
// and setting a cuelist's schedule.

#include "playback/playlist.h"
#include "playback/scheduler.h"
#include "util/app.h"
#include "util/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace vx;

namespace {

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
        std::time_t t = 0;
        EXPECT_EQ(sched::parseTime(c.text, t), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(t, c.at) << c.text;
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
        std::time_t t = 0;
        ASSERT_TRUE(sched::parseTime(c.text, t)) << c.text;
        EXPECT_EQ(t, c.epoch) << c.text;
    }
    // A daily start keeps its wall-clock time across the change to summer time.
    sched::Projection p = sched::project(1705312800, std::nullopt, 1, 1719792000 /* 2024-07-01 03:00 local */);
    EXPECT_EQ(p.start, 1719824400);
    tz::set("UTC");
}

TEST_F(SchedulerTest, ProjectionOfEveryRepeatKind) {
    const std::time_t S = utc(2024, 6, 1, 20, 15, 30); // a Saturday
    const std::time_t E = utc(2024, 6, 3, 2, 45, 10);  // the Monday after
    struct Case {
        int repeat;
        std::time_t now;
        bool skip;
        std::time_t start, end;
    };
    const Case cases[] = {
        {0, utc(2030, 1, 1, 0, 0, 0), false, S, E},
        {1, utc(2024, 7, 15, 10, 0, 0), false, utc(2024, 7, 15, 20, 15, 30), utc(2024, 7, 15, 2, 45, 10)},
        // Weekly: the start's weekday and the days up to the end's weekday.
        {2, utc(2024, 6, 8, 10, 0, 0), false, utc(2024, 6, 8, 20, 15, 30), utc(2024, 6, 10, 2, 45, 10)},
        {2, utc(2024, 6, 9, 23, 0, 0), false, utc(2024, 6, 8, 20, 15, 30), utc(2024, 6, 10, 2, 45, 10)},
        {2, utc(2024, 6, 10, 2, 0, 0), false, utc(2024, 6, 8, 20, 15, 30), utc(2024, 6, 10, 2, 45, 10)},
        {2, utc(2024, 6, 11, 2, 0, 0), true, 0, 0},
        {2, utc(2024, 6, 7, 20, 15, 30), true, 0, 0},
        // Weekly over a month's end.
        {2, utc(2024, 7, 1, 1, 0, 0), false, utc(2024, 6, 29, 20, 15, 30), utc(2024, 7, 1, 2, 45, 10)},
        {3, utc(2024, 9, 10, 0, 0, 0), false, utc(2024, 9, 1, 20, 15, 30), utc(2024, 9, 3, 2, 45, 10)},
        {4, utc(2026, 12, 31, 0, 0, 0), false, utc(2026, 6, 1, 20, 15, 30), utc(2026, 6, 3, 2, 45, 10)},
        {5, utc(2024, 7, 15, 10, 40, 0), false, utc(2024, 7, 15, 10, 15, 30), utc(2024, 7, 15, 10, 45, 10)},
        {6, utc(2024, 7, 15, 10, 40, 5), false, utc(2024, 7, 15, 10, 40, 30), utc(2024, 7, 15, 10, 40, 10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("repeat " + std::to_string(c.repeat) + " now " + std::to_string(c.now));
        sched::Projection p = sched::project(S, E, c.repeat, c.now);
        EXPECT_EQ(p.skip, c.skip);
        if (c.skip) continue;
        EXPECT_EQ(p.start, c.start);
        ASSERT_TRUE(p.end.has_value());
        EXPECT_EQ(*p.end, c.end);
    }
    // Without an end the projection has none; a day beyond the month rolls over.
    sched::Projection p = sched::project(utc(2024, 5, 31, 8, 0, 0), std::nullopt, 3, utc(2024, 4, 10, 0, 0, 0));
    EXPECT_FALSE(p.end.has_value());
    EXPECT_EQ(p.start, utc(2024, 5, 1, 8, 0, 0)); // April 31st is May 1st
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
    Driven(JobKind kind, int repeat, std::time_t start, std::optional<std::time_t> end, std::vector<int> months = {}) {
        worker = std::make_shared<Worker>(5, kind, repeat, start, end, std::move(months),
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
        std::time_t start;
        std::optional<std::time_t> end;
        std::vector<int> months;
        std::vector<Step> steps;
    };
    const std::time_t d22 = utc(2024, 3, 4, 22, 0, 0), d02 = utc(2024, 3, 4, 2, 0, 0);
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
        {"daily start at 07:30", JobKind::Start, 1, utc(2024, 1, 1, 7, 30, 0), std::nullopt, {},
         {{utc(2024, 5, 5, 7, 29, 59), {}, true},
          {utc(2024, 5, 5, 7, 30, 0), {4}, true},
          {utc(2024, 5, 5, 7, 30, 1), {4, 0}, true},
          {utc(2024, 5, 6, 7, 30, 0), {4, 0, 4}, true}}},
        {"no repeat instant ends its worker", JobKind::Start, 0, utc(2024, 1, 1, 7, 30, 0), std::nullopt, {},
         {{utc(2024, 1, 1, 7, 29, 59), {}, true}, {utc(2024, 1, 1, 7, 30, 0), {4}, false}}},
        {"no repeat range keeps its worker", JobKind::Range, 0, utc(2024, 1, 1, 7, 0, 0), utc(2024, 1, 1, 8, 0, 0), {},
         {{utc(2024, 1, 1, 7, 0, 0), {1}, true},
          {utc(2024, 1, 1, 8, 0, 0), {1, 2}, true},
          {utc(2024, 1, 1, 9, 0, 0), {1, 2, 0}, true},
          {utc(2024, 1, 2, 7, 0, 0), {1, 2, 0}, true}}},
        {"december only", JobKind::Range, 1, d22, utc(2024, 3, 4, 23, 0, 0), {12},
         {{utc(2024, 6, 1, 22, 0, 0), {}, true},
          {utc(2024, 6, 1, 22, 30, 0), {}, true},
          {utc(2024, 12, 1, 22, 30, 0), {3}, true},
          {utc(2024, 12, 1, 23, 0, 0), {3, 2}, true}}},
        // Saturday 20:00 to Monday 02:00: the range stops on the Monday.
        {"weekly over three days", JobKind::Range, 2, utc(2024, 6, 1, 20, 0, 0), utc(2024, 6, 3, 2, 0, 0), {},
         {{utc(2024, 6, 8, 20, 0, 0), {1}, true},
          {utc(2024, 6, 9, 12, 0, 0), {1, 3}, true},
          {utc(2024, 6, 10, 2, 0, 0), {1, 3, 2}, true},
          {utc(2024, 6, 10, 2, 0, 1), {1, 3, 2, 0}, true},
          {utc(2024, 6, 11, 2, 0, 0), {1, 3, 2, 0}, true},
          {utc(2024, 6, 15, 20, 0, 0), {1, 3, 2, 0, 1}, true}}},
        {"weekly start only on its weekday", JobKind::Start, 2, utc(2024, 6, 1, 9, 0, 0), std::nullopt, {},
         {{utc(2024, 6, 2, 9, 0, 0), {}, true}, {utc(2024, 6, 8, 9, 0, 0), {4}, true}}},
        {"monthly on the 31st skips April", JobKind::Start, 3, utc(2024, 1, 31, 8, 0, 0), std::nullopt, {},
         {{utc(2024, 4, 30, 8, 0, 0), {}, true},
          {utc(2024, 5, 1, 8, 0, 0), {}, true},
          {utc(2024, 5, 31, 8, 0, 0), {4}, true}}},
        // A slow job or a busy machine can make the next tick come seconds late:
        // the skipped seconds are looked at, so the stop (or start) still comes.
        {"a skipped end second still stops", JobKind::Range, 0, utc(2024, 1, 1, 7, 0, 0), utc(2024, 1, 1, 8, 0, 0), {},
         {{utc(2024, 1, 1, 7, 59, 58), {3}, true}, {utc(2024, 1, 1, 8, 0, 1), {3, 2, 0}, true}}},
        {"a skipped start second still starts", JobKind::Start, 1, utc(2024, 1, 1, 7, 30, 0), std::nullopt, {},
         {{utc(2024, 5, 5, 7, 29, 58), {}, true}, {utc(2024, 5, 5, 7, 30, 1), {4, 0}, true}}},
        {"every minute", JobKind::Stop, 6, utc(2024, 1, 1, 0, 0, 15), std::nullopt, {},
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
    Driven d(JobKind::Range, 1, utc(2024, 1, 1, 10, 0, 0), utc(2024, 1, 1, 11, 0, 0));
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
    Cuelist() {
        pl.Id = 5;
        pl.Path = "playlists/5.json";
        pl.Effects.resize(2);
        pl.Effects[0].Id = 1;
        pl.Effects[1].Id = 2;
        pl.is_loaded = true;
        auto s = std::make_unique<Scheduler>([](JobKind, int32_t, int) { return true; }, false);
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

} // namespace
