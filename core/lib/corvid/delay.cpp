/*
 * Supplies a monotonic clock, sleeps, yielding spin waits and the arithmetic for frame delays. A
 * sleep hands its length to the system once, while a timed wait compares Clock::now() with a
 * deadline over and over. Relative waits are first turned into absolute deadlines, with
 * saturation, so a huge duration means a very distant deadline and not one in the past.
 */
#include <corvid/delay.h>
#include <corvid/saturate.h>

#include <QElapsedTimer>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace corvid {

namespace {

inline void yield() { sched_yield(); }

// Now plus d in clock ticks, saturated instead of overflowing for absurd durations.
std::int64_t deadline_after(Clock::duration d)
{
    return add_saturating(Clock::now().time_since_epoch().count(), d.count());
}

} // namespace

Clock::time_point Clock::now() noexcept
{
    // A function-local static is started exactly once, also when two threads make the
    // first call at the same moment.
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return time_point(duration(clock.nsecsElapsed()));
}

void sleep_for(Clock::duration d)
{
    // 1,999 ns becomes 1 us, and anything below 1,000 ns becomes usleep(0). Longer sleeps are
    // capped at 4,294,967,295 us, about 71 minutes.
    const std::int64_t us = d.count() / 1000;
    useconds_t arg = 0;
    if (us > 0)
        arg = us > std::numeric_limits<std::uint32_t>::max()
                  ? std::numeric_limits<std::uint32_t>::max()
                  : static_cast<useconds_t>(us);
    ::usleep(arg);
}

void sleep_until(Clock::time_point t)
{
    const auto now = Clock::now();
    if (now < t)
        sleep_for(t - now);
}

void wait_until(Clock::time_point t)
{
    while (Clock::now() < t)
        yield();
}

void wait_for(Clock::duration d)
{
    wait_until(Clock::time_point(Clock::duration(deadline_after(d))));
}

void wait_while(const std::function<bool()>& p)
{
    while (p())
        yield();
}

bool wait_while(const std::function<bool()>& p, Clock::duration d)
{
    const std::int64_t deadline = deadline_after(d);
    // p is asked before the clock, so it runs at least once even for a zero or negative d, and a
    // condition already met wins over an expired deadline.
    for (;;) {
        if (!p())
            return true;
        if (Clock::now().time_since_epoch().count() >= deadline)
            return false;
        yield();
    }
}

Clock::duration calculate_delay(int fps)
{
    if (fps <= 0)
        return Clock::duration(0);
    return Clock::duration(saturating_cast<std::int64_t>(1e9 / static_cast<double>(fps)));
}

// With d = 20 ms, a boost of 50 takes off 5 ms and gives 15 ms, and -50 adds 10 ms and gives 30
// ms. Values beyond -100 and 100 act like those limits: 40 ms and 10 ms.
Clock::duration calculate_delay(Clock::duration d, int boost)
{
    const double D = static_cast<double>(d.count());
    double result;
    if (boost < -100) {
        result = D - (-D);
    } else if (boost <= 0) {
        const double t = (boost / 100.0) * D;
        result = D - t;
    } else if (boost <= 100) {
        const double t = (boost / 100.0) * D * 0.5;
        result = D - t;
    } else {
        const double t = D * 0.5;
        result = D - t;
    }
    return Clock::duration(saturating_cast<std::int64_t>(result));
}

} // namespace corvid
