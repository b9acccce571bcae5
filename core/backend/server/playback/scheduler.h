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

// "YYYY-MM-DD H:MM:SS" in the process time zone; false when it does not parse.
bool parseTime(const std::string &text, std::time_t &out);
// "1,2,12" as month numbers; the empty text is every month (empty list).
Error parseMonths(const std::string &text, std::vector<int> &out);

// The schedule projected onto now's period. `skip`: weekly, and now is not on
// a day the range covers.
struct Projection {
    bool skip = false;
    std::time_t start = 0;
    std::optional<std::time_t> end;
};
Projection project(std::time_t start, std::optional<std::time_t> end, int repeat, std::time_t now);
int position(std::time_t now, std::time_t start, std::optional<std::time_t> end);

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
    Worker(int32_t id, JobKind kind, int repeat, std::time_t start, std::optional<std::time_t> end,
           std::vector<int> months, JobRunner runner);

    int32_t Id() const { return id_; }
    int State() const;
    JobKind Kind() const { return kind_; }

    // Starts the worker's task (one tick a second).
    void Start();
    // Marks the worker stopped and wakes its task; true when it did so.
    bool Stop();
    bool stopped() const;

    // One tick at `now` (whole seconds); false when the worker has ended.
    // Seconds skipped since the last tick (a slow job or a busy machine), at
    // most kCatchUpSeconds of them, are looked at first, in order.
    bool tick(std::time_t now);
    static constexpr std::time_t kCatchUpSeconds = 5;

private:
    void routine();
    // One second's look; `retry` set when the job found nobody to act.
    bool step(std::time_t now, bool &retry);

    const int32_t id_;
    const JobKind kind_;
    const int repeat_;
    const std::time_t start_;
    const std::optional<std::time_t> end_;
    const std::vector<int> months_;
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

    void Add(int32_t id, int repeat, std::time_t time, JobKind kind, std::vector<int> months);
    void AddRange(int32_t id, int repeat, std::time_t start, std::time_t end, std::vector<int> months);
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
