#pragma once

// The scheduler: start and stop times of a cuelist, once or repeating, with an
// optional month filter. Each cuelist owns a Scheduler whose workers look at
// the clock once a second and run their job when the current time enters,
// reaches or leaves the scheduled times.

#include "playback/playlist.h"
#include "util/error.h"

#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx {

namespace sched {

// Repeat kinds: 0 no repeat, 1 daily, 2 weekly, 3 monthly, 4 yearly, 5 hourly,
// 6 every minute.
constexpr int kRepeatKinds = 7;
// The kind's name, or the error "Invalid repeat type".
Error repeatName(int kind, std::string &name);

// Position of now against a schedule.
enum Pos { Out = 0, AtStart = 1, AtEnd = 2, Inside = 3, Instant = 4 };
const char *posName(int pos);

// A schedule time's clock fields as written ("YYYY-MM-DD H:MM:SS"); they are
// read in the process time zone whenever the schedule is looked at, so a
// change of zone or of summer time moves nothing the user wrote.
struct Clock {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int secondOfDay() const { return hour * 3600 + minute * 60 + second; }
};
// False when the text does not parse (or names a day its month lacks).
bool parseTime(const std::string &text, Clock &out);
// "1,2,12" as month numbers; the empty text is every month (empty list).
Error parseMonths(const std::string &text, std::vector<int> &out);

// The first instant at which the process zone's clock shows these fields
// (normalised: 31 April is 1 May); for a time the clock skips (put forward),
// the first instant after the skip; for one it shows twice, the first.
std::time_t instant(int year, int month, int day, int hour, int minute, int second);
std::time_t instant(const Clock &c);

struct Schedule {
    int repeat = 0;
    Clock start;
    std::optional<Clock> end; // unset: a start or stop job
    std::vector<int> months;  // empty: every month
};

// True when the schedule is a range: it has an end whose fields differ from
// the start's (for its repeat kind: the time of day for daily, the minute and
// second for hourly, ...).
bool ranged(const Schedule &s);

// One run of a schedule: from start to end, or a single instant (no end: the
// schedule has no end, or its end shows the same clock fields as its start).
struct Run {
    std::time_t start = 0;
    std::optional<std::time_t> end;
};

// The run of the schedule that begins `back` periods (hours for
// hourly, days for daily, ...) before the period of now. None when that
// period has no run: its day does not exist (the 31st of a shorter month, 29
// February of other years), its month is not allowed, or its range is empty
// on the clock (a range inside the hour the clock skips). A range ends at the
// first time after its start that shows the end's fields, so whether it runs
// over midnight (the hour, the minute, the month's end) follows from the
// fields as written. Hourly and every-minute runs follow the real hour and
// minute, so a repeated hour gets its runs twice. Without repeat the one run
// is the schedule as written (back 0).
std::optional<Run> runAt(const Schedule &s, std::time_t now, int back);

// Position of now against the schedule.
int position(const Schedule &s, std::time_t now);
// Position of now against one range (the schedule without repeat).
int position(std::time_t now, std::time_t start, std::optional<std::time_t> end);
// True when a run begins after `after` and at or before `upTo`.
bool beginsBetween(const Schedule &s, std::time_t after, std::time_t upTo);

} // namespace sched

enum class JobKind { Range, Start, Stop };

// What a job does for a new position, given whether its cuelist plays.
enum class JobAction { None, Play, Stop, AlreadyPlayed };
JobAction jobAction(JobKind kind, int where, bool playing);

class Worker;

// Runs a worker's job for its new position; false when the player control is
// not there yet (the position is then seen again at the next tick).
using JobRunner = std::function<bool(JobKind kind, int32_t id, int where)>;

class Worker : public std::enable_shared_from_this<Worker> {
public:
    Worker(int32_t id, JobKind kind, sched::Schedule schedule, JobRunner runner);

    int32_t Id() const { return id_; }
    int State() const;
    JobKind Kind() const { return kind_; }
    // Position of the current second against the schedule, as the next tick
    // will see it (a worker made a moment ago has not ticked yet).
    int PositionNow() const;

    // Starts the worker's task (one tick a second).
    void Start();
    // Marks the worker stopped and wakes its task; true when it did so.
    bool Stop();
    bool stopped() const;

    // One tick at `now` (whole seconds); false when the worker has ended.
    // What happened since the last tick is not lost: a range that was running
    // and is left (its end passed, whatever the clock did) stops, a stop
    // instant passed stops, and a start instant passed starts when the tick
    // came at most kCatchUpSeconds late (a slow job or a busy machine; a start
    // jumped over by setting the clock is skipped).
    bool tick(std::time_t now);
    static constexpr std::time_t kCatchUpSeconds = 5;

private:
    void routine();

    const int32_t id_;
    const JobKind kind_;
    const sched::Schedule s_;
    JobRunner runner_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    int where_ = 0;
    std::optional<std::time_t> last_; // the last second ticked (the worker's task only)
};

// The jobs of one cuelist.
class Scheduler : public CuelistJobs {
public:
    // `startTasks` false: workers are made but tick only when a test calls them.
    explicit Scheduler(JobRunner runner, bool startTasks = true);
    ~Scheduler() override;

    void Add(int32_t id, int repeat, sched::Clock time, JobKind kind, std::vector<int> months);
    void AddRange(int32_t id, int repeat, sched::Clock start, sched::Clock end, std::vector<int> months);
    void Reset(int32_t id);
    void ResetAll() override;
    Error ReSchedule(Playlist &pl) override;

    std::vector<std::shared_ptr<Worker>> Workers() const;

private:
    void add(std::shared_ptr<Worker> w);

    JobRunner runner_;
    const bool startTasks_;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<Worker>> workers_;
};

// Sets a cuelist's schedule (the schedule route and ReSchedule): checks the
// repeat kind, the months and the time zone, replaces the jobs and stores the
// schedule in every effect.
Error ScheduleCuelist(Playlist &pl, const std::string &startText, const std::string &stopText, int repeat,
                      const std::string &months);

// The runner of the server: the job runs under the API lock on the player
// control that getModule gives.
JobRunner serverJobRunner();

} // namespace vx
