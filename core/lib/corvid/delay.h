#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace corvid {

// Monotonic nanosecond clock whose origin is its first use in the process.
struct Clock
{
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<Clock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// Sleeps (gives the processor away); truncated to whole microseconds, negative -> 0.
void sleep_for(Clock::duration d);
void sleep_until(Clock::time_point t);

// Spin waits that only yield the processor between checks.
void wait_until(Clock::time_point t);
void wait_for(Clock::duration d);
// Spins while p() is true. An empty p throws std::bad_function_call.
void wait_while(const std::function<bool()>& p);
// As above but gives up after d: true when p() returned false, false on time-out.
bool wait_while(const std::function<bool()>& p, Clock::duration d);

// a + b clamped to the range of a 64-bit count instead of wrapping: delays come from
// cue files, so any value may arrive.
inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// The frame period of fps frames per second (0 for fps <= 0).
Clock::duration calculate_delay(int fps);
// d scaled by a speed boost in percent: -100 doubles it, +100 halves it.
Clock::duration calculate_delay(Clock::duration d, int boost);

} // namespace corvid
