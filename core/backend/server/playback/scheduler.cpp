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
#include <thread>

namespace vx {

namespace sched {

namespace {

const char *const kRepeatNames[kRepeatKinds] = {"No repeat", "Daily",   "Weekly",      "Monthly",
                                                "Yearly",    "Hourly",  "Every minute"};

// Civil fields in the process time zone to an instant; days, months and
// seconds beyond their range roll over (timegm normalises them), and the
// zone's offset at that instant is applied.
std::time_t instant(int year, int month, int day, int hour, int minute, int second) {
    struct tm f {};
    f.tm_year = year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    f.tm_hour = hour;
    f.tm_min = minute;
    f.tm_sec = second;
    const std::time_t civil = ::timegm(&f);
    std::time_t t = civil - tz::localTime(civil).tm_gmtoff;
    t = civil - tz::localTime(t).tm_gmtoff;
    return t;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads `n` digits (or between min and max) at text[i]; advances i.
bool digits(const std::string &text, std::size_t &i, std::size_t min, std::size_t max, int &out) {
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

bool parseTime(const std::string &text, std::time_t &out) {
    std::size_t i = 0;
    int y, mo, d, h, mi, s;
    if (!digits(text, i, 4, 4, y) || !literal(text, i, '-') || !digits(text, i, 2, 2, mo) || !literal(text, i, '-') ||
        !digits(text, i, 2, 2, d) || !literal(text, i, ' ') || !digits(text, i, 1, 2, h) || !literal(text, i, ':') ||
        !digits(text, i, 2, 2, mi) || !literal(text, i, ':') || !digits(text, i, 2, 2, s) || i != text.size())
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || s > 59) return false;
    out = instant(y, mo, d, h, mi, s);
    return true;
}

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

Projection project(std::time_t start, std::optional<std::time_t> end, int repeat, std::time_t now) {
    Projection p;
    const struct tm n = tz::localTime(now);
    const struct tm s = tz::localTime(start);
    const struct tm e = tz::localTime(end ? *end : start);
    const int ny = n.tm_year + 1900, nm = n.tm_mon + 1;
    auto at = [](int y, int mo, int d, int h, int mi, int sec) { return instant(y, mo, d, h, mi, sec); };
    switch (repeat) {
    case 1:
        p.start = at(ny, nm, n.tm_mday, s.tm_hour, s.tm_min, s.tm_sec);
        p.end = at(ny, nm, n.tm_mday, e.tm_hour, e.tm_min, e.tm_sec);
        break;
    case 2: {
        // A range runs from the start's weekday over the following days up to
        // the end's weekday; every one of those days is looked at.
        const int back = (n.tm_wday - s.tm_wday + 7) % 7;
        const int span = end ? (e.tm_wday - s.tm_wday + 7) % 7 : 0;
        if (back > span) {
            p.skip = true;
            return p;
        }
        p.start = at(ny, nm, n.tm_mday - back, s.tm_hour, s.tm_min, s.tm_sec);
        p.end = at(ny, nm, n.tm_mday - back + span, e.tm_hour, e.tm_min, e.tm_sec);
        break;
    }
    case 3:
        p.start = at(ny, nm, s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec);
        p.end = at(ny, nm, e.tm_mday, e.tm_hour, e.tm_min, e.tm_sec);
        break;
    case 4:
        p.start = at(ny, s.tm_mon + 1, s.tm_mday, s.tm_hour, s.tm_min, s.tm_sec);
        p.end = at(ny, e.tm_mon + 1, e.tm_mday, e.tm_hour, e.tm_min, e.tm_sec);
        break;
    case 5:
        p.start = at(ny, nm, n.tm_mday, n.tm_hour, s.tm_min, s.tm_sec);
        p.end = at(ny, nm, n.tm_mday, n.tm_hour, e.tm_min, e.tm_sec);
        break;
    case 6:
        p.start = at(ny, nm, n.tm_mday, n.tm_hour, n.tm_min, s.tm_sec);
        p.end = at(ny, nm, n.tm_mday, n.tm_hour, n.tm_min, e.tm_sec);
        break;
    default:
        p.start = start;
        p.end = end;
        break;
    }
    if (!end) p.end.reset();
    return p;
}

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

} // namespace sched

// ---- Worker ----

namespace {
std::string timeText(std::time_t t) {
    struct tm f = tz::localTime(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &f);
    return buf;
}

std::string monthsText(const std::vector<int> &months) {
    return months.empty() ? std::string("Allowed all months for the job")
                          : format("Allowed months for the job: %v", months);
}

std::string repeatText(int repeat) {
    std::string name;
    (void)sched::repeatName(repeat, name);
    return name;
}

// Now in whole seconds, halves rounded up.
std::time_t roundedNow() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::time_t>((ms + 500) / 1000);
}
} // namespace

Worker::Worker(int32_t id, JobKind kind, int repeat, std::time_t start, std::optional<std::time_t> end,
               std::vector<int> months, JobRunner runner)
    : id_(id), kind_(kind), repeat_(repeat), start_(start), end_(end), months_(std::move(months)),
      runner_(std::move(runner)) {}

int Worker::State() const {
    std::lock_guard<std::mutex> g(m_);
    return where_;
}

bool Worker::stopped() const {
    std::lock_guard<std::mutex> g(m_);
    return stopped_;
}

bool Worker::Stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopped_) return false;
        stopped_ = true;
    }
    cv_.notify_all();
    return true;
}

void Worker::Start() {
    log::line(monthsText(months_));
    log::printf("[Scheduler::Worker::Start] worker: %d start: %s end: %s", id_, timeText(start_),
                end_ ? timeText(*end_) : std::string("none"));
    // The task keeps the worker alive; it never waits for the API lock while a
    // reset could be waiting for it, so it is not joined.
    std::thread([self = shared_from_this()] { self->routine(); }).detach();
}

bool Worker::tick(std::time_t now) {
    if (stopped()) return false;
    // A start or stop second that no tick lands on would be lost: a stop
    // happens only at its end second. A larger jump (the clock was set) is
    // taken as it is.
    std::time_t t = now;
    if (last_ && now > *last_ && now - *last_ <= kCatchUpSeconds) t = *last_ + 1;
    for (; t <= now; ++t) {
        bool retry = false;
        if (!step(t, retry)) return false;
        if (retry) break; // this second is looked at again next tick
        last_ = t;
    }
    return true;
}

bool Worker::step(std::time_t now, bool &retry) {
    const sched::Projection p = sched::project(start_, end_, repeat_, now);
    if (!p.skip) {
        const int month = tz::localTime(now).tm_mon + 1;
        if (months_.empty() || std::find(months_.begin(), months_.end(), month) != months_.end()) {
            const int pos = sched::position(now, p.start, p.end);
            int old;
            {
                std::lock_guard<std::mutex> g(m_);
                old = where_;
                where_ = pos;
            }
            if (pos != old) {
                log::printf("[Scheduler::Worker::routine] worker: %d faired job at: %s with repeat: '%s'. Range type: %s",
                            id_, timeText(now), repeatText(repeat_), sched::posName(pos));
                if (!runner_(kind_, id_, pos)) {
                    // Nobody to act yet: the change is seen again next tick.
                    std::lock_guard<std::mutex> g(m_);
                    where_ = old;
                    retry = true;
                }
            }
        }
    }
    if (repeat_ == 0 && State() == sched::Instant) {
        log::line("[Scheduler::Worker::routine] No repeat or no time range detected, so finishing this worker");
        Stop();
        return false;
    }
    return true;
}

void Worker::routine() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; })) break;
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

Scheduler::~Scheduler() { ResetAll(); }

void Scheduler::add(std::shared_ptr<Worker> w) {
    std::lock_guard<std::mutex> g(m_);
    if (startTasks_) w->Start();
    workers_.push_back(std::move(w));
}

void Scheduler::Add(int32_t id, int repeat, std::time_t time, JobKind kind, std::vector<int> months) {
    log::printf("[Scheduler::Add] Add %s job (id:%d, repeat:'%s', time:%s)", kind == JobKind::Start ? "start" : "stop",
                id, repeatText(repeat), timeText(time));
    add(std::make_shared<Worker>(id, kind, repeat, time, std::nullopt, std::move(months), runner_));
}

void Scheduler::AddRange(int32_t id, int repeat, std::time_t start, std::time_t end, std::vector<int> months) {
    log::printf("[Scheduler::AddRange] Add range job (id:%d, repeat:'%s', start:%s, end:%s)", id, repeatText(repeat),
                timeText(start), timeText(end));
    add(std::make_shared<Worker>(id, JobKind::Range, repeat, start, end, std::move(months), runner_));
}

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
    return workers_;
}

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
    const Effect first = effects->front();
    if (first.StartTime.empty() && first.StopTime.empty()) {
        // The effects lost their schedule: the old jobs go too.
        Reset(pl.Id);
        return {};
    }
    return ScheduleCuelist(pl, first.StartTime, first.StopTime, first.Repeat, first.RepeatMonth);
}

Error ScheduleCuelist(Playlist &pl, const std::string &startText, const std::string &stopText, int repeat,
                      const std::string &months) {
    std::string repeatName;
    if (Error e = sched::repeatName(repeat, repeatName)) return e;
    pl.RepeatMonth = months;
    std::vector<int> monthList;
    if (Error e = sched::parseMonths(months, monthList)) return e;
    auto spaced = [](std::string t) {
        const auto eq = t.find('=');
        if (eq != std::string::npos) t[eq] = ' ';
        return t;
    };
    const std::string zone = tz::get();
    if (!tz::zoneLoadable(zone)) return Error("Not configured timezone");
    std::time_t start = 0, stop = 0;
    const bool hasStart = sched::parseTime(spaced(startText), start);
    const bool hasStop = sched::parseTime(spaced(stopText), stop);
    log::printf("[Playlist::Schedule] Start time: %s, stop time: %s, now: %s",
                hasStart ? timeText(start) : std::string("unset"), hasStop ? timeText(stop) : std::string("unset"),
                timeText(std::time(nullptr)));

    Scheduler *scheduler = dynamic_cast<Scheduler *>(pl.scheduler.get());
    if (!scheduler) {
        pl.scheduler = std::make_unique<Scheduler>(serverJobRunner());
        scheduler = static_cast<Scheduler *>(pl.scheduler.get());
    }
    scheduler->Reset(pl.Id);
    if (hasStart && hasStop)
        scheduler->AddRange(pl.Id, repeat, start, stop, monthList);
    else if (hasStart)
        scheduler->Add(pl.Id, repeat, start, JobKind::Start, monthList);
    else if (hasStop)
        scheduler->Add(pl.Id, repeat, stop, JobKind::Stop, monthList);

    for (Effect &e : pl.Effects) {
        e.StartTime = hasStart ? startText : std::string();
        e.StopTime = hasStop ? stopText : std::string();
        e.Repeat = repeat;
        e.RepeatMonth = months;
    }
    if (pl.UpdateEffects()) return Error("Failed to update cues");
    return {};
}

JobAction jobAction(JobKind kind, int where, bool playing) {
    switch (kind) {
    case JobKind::Range:
        if (where == sched::AtStart || where == sched::Inside || where == sched::Instant)
            return playing ? JobAction::AlreadyPlayed : JobAction::Play;
        return where == sched::AtEnd && playing ? JobAction::Stop : JobAction::None;
    case JobKind::Start:
        return where != sched::Out ? JobAction::Play : JobAction::None;
    case JobKind::Stop:
        return where != sched::Out && playing ? JobAction::Stop : JobAction::None;
    }
    return JobAction::None;
}

JobRunner serverJobRunner() {
    return [](JobKind kind, int32_t id, int where) -> bool {
        return app::apiTasks().run([&]() -> bool {
            Player *player = getModule().GetPlayer();
            if (!player) return false;
            std::shared_ptr<Playlist> pl;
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
