/*
 * Checks the corvid clock, the frame delay arithmetic, and the sleeping and waiting calls built on
 * that clock. The arithmetic is tested with tables of inputs and exact results, including the ends
 * of the integer ranges. Sleeps and timeouts are checked only against a lower bound, because a
 * busy machine may prolong them by any amount.
 */
#include <corvid/delay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using corvid::Clock;

// Defined first: the first use of the clock in this process.
TEST(Clock, FirstCallIsNearZeroAndTimeNeverGoesBack)
{
    const auto first = Clock::now().time_since_epoch();
    EXPECT_GE(first.count(), 0);
    // Holds only if the clock counts from its first use, not from boot or a calendar date.
    EXPECT_LT(first, 1s);
    auto last = first;
    for (int i = 0; i < 100000; ++i) {
        const auto now = Clock::now().time_since_epoch();
        // Equal readings are allowed. ASSERT ends the test at the first step back instead of
        // reporting up to 100000 of them.
        ASSERT_GE(now, last);
        last = now;
    }
}

// The first call from several threads at once starts the clock exactly once; run in
// a fresh process so that it really is the first call.
TEST(ClockDeathTest, ConcurrentFirstCall)
{
    // This style runs the test binary anew for the child instead of only forking, so the child's
    // clock has not been started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 1 if a thread read a time below zero or later than
    // the reading taken after all joins, as a second start of the clock could cause.
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            std::vector<std::int64_t> values(8);
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] {
                    // Holds the threads until all eight exist, so that their first calls fall
                    // close together.
                    while (!go.load())
                        ;
                    values[i] = Clock::now().time_since_epoch().count();
                });
            go = true;
            for (auto& t : threads)
                t.join();
            const std::int64_t after = Clock::now().time_since_epoch().count();
            for (auto v : values)
                if (v < 0 || v > after)
                    std::exit(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The period is cut to whole nanoseconds, not rounded: 1000000000 / 44 = 22727272.7 gives
// 22727272. Rates of zero or below give 0.
TEST(CalculateDelay, FramePeriod)
{
    struct Case
    {
        int fps;
        std::int64_t ns;
    } cases[] = {
        {25, 40000000}, {30, 33333333}, {44, 22727272}, {1, 1000000000},
        {1000000000, 1}, {0, 0}, {-5, 0}, {std::numeric_limits<int>::min(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(corvid::calculate_delay(c.fps).count(), c.ns) << "fps " << c.fps;
}

// Boost is limited to -100..100 and works unevenly: a positive one takes off boost/200 of the
// delay, a negative one adds |boost|/100. So 40 ms becomes 30 ms at 50, but 60 ms at -50.
TEST(CalculateDelay, SpeedBoost)
{
    // The last row expects 2^62, one more than the integer quotient of max / 2, while the
    // int-sized row expects the truncated half.
    struct Case
    {
        std::int64_t d;
        int boost;
        std::int64_t ns;
    } cases[] = {
        {40000000, 0, 40000000},     {40000000, 50, 30000000},   {40000000, -50, 60000000},
        {40000000, 100, 20000000},   {40000000, 300, 20000000},  {40000000, 1000, 20000000},
        {40000000, -100, 80000000},  {40000000, -150, 80000000}, {40000000, -1000, 80000000},
        {40000000, 33, 33400000},    {0, 50, 0},                 {-40000000, 50, -30000000},
        {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), std::numeric_limits<int>::max() / 2},
        // Durations from imported cue files may be absurd: the result saturates.
        {std::numeric_limits<std::int64_t>::max(), -100, std::numeric_limits<std::int64_t>::max()},
        {std::numeric_limits<std::int64_t>::min(), -200, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<std::int64_t>::max(), 100, 4611686018427387904},
    };
    for (const Case& c : cases)
        EXPECT_EQ(corvid::calculate_delay(Clock::duration(c.d), c.boost).count(), c.ns)
            << "d " << c.d << " boost " << c.boost;
}

TEST(Sleep, ReturnsForPastAndNegativeTimes)
{
    // None of these may hang; a negative duration sleeps 0.
    corvid::sleep_for(Clock::duration(-1));
    // The lowest count has no positive counterpart in 64 bits, so code that negates it would
    // overflow.
    corvid::sleep_for(Clock::duration(std::numeric_limits<std::int64_t>::min()));
    corvid::sleep_for(999ns);
    corvid::sleep_until(Clock::time_point(Clock::duration(0)));
    // In a process younger than an hour this time point lies before the clock's origin, so its
    // count is negative.
    corvid::sleep_until(Clock::now() - 1h);
    corvid::wait_until(Clock::now() - 1s);
    corvid::wait_for(-1s);
    corvid::wait_for(Clock::duration(std::numeric_limits<std::int64_t>::min()));
}

TEST(Sleep, SleepsAtLeastTheDuration)
{
    const auto start = Clock::now();
    corvid::sleep_for(1500us);
    EXPECT_GE(Clock::now() - start, 1500us);
    const auto target = Clock::now() + 2ms;
    corvid::sleep_until(target);
    EXPECT_GE(Clock::now(), target);
    const auto spin = Clock::now() + 1ms;
    corvid::wait_until(spin);
    EXPECT_GE(Clock::now(), spin);
}

// wait_while returns true once the predicate gives false, and false on timeout. Even with no time
// to wait, the predicate is asked once and its answer decides.
TEST(WaitWhile, ZeroDurationCallsPredicateOnce)
{
    int calls = 0;
    EXPECT_FALSE(corvid::wait_while([&] { ++calls; return true; }, 0ns));
    EXPECT_EQ(calls, 1);
    calls = 0;
    EXPECT_TRUE(corvid::wait_while([&] { ++calls; return false; }, 0ns));
    EXPECT_EQ(calls, 1);
    calls = 0;
    // Without a duration only the predicate ends the wait: calls 1 to 4 return true, the fifth
    // returns false.
    corvid::wait_while([&] { return ++calls < 5; });
    EXPECT_EQ(calls, 5);
}

TEST(WaitWhile, EndsWhenAnotherThreadChangesTheState)
{
    std::atomic<bool> busy{true};
    std::thread t([&] {
        corvid::sleep_for(5ms);
        busy = false;
    });
    // The 10 s are only a limit, so a missed change fails the test instead of hanging it.
    EXPECT_TRUE(corvid::wait_while([&] { return busy.load(); }, 10s));
    t.join();
}

TEST(WaitWhile, TimesOut)
{
    const auto start = Clock::now();
    EXPECT_FALSE(corvid::wait_while([] { return true; }, 2ms));
    EXPECT_GE(Clock::now() - start, 2ms);
}

// Calling an empty std::function throws; both forms must let that exception through to the caller.
TEST(WaitWhile, EmptyPredicateThrows)
{
    std::function<bool()> empty;
    EXPECT_THROW(corvid::wait_while(empty), std::bad_function_call);
    EXPECT_THROW(corvid::wait_while(empty, 1s), std::bad_function_call);
}

TEST(Delay, AddSaturatingStopsAtTheRangeEnds)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    struct Case
    {
        std::int64_t a, b, sum;
    };
    // Covers sums past either end, one that lands exactly on the top (top - 1 + 1), and operands
    // of opposite sign, which cannot overflow.
    const Case cases[] = {
        {top, 1, top},          {top - 5, 10, top}, {1ll << 62, 1ll << 62, top}, {bottom, -1, bottom},
        {bottom + 3, -4, bottom}, {top, bottom, -1}, {40000000, -50000000, -10000000}, {top - 1, 1, top},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
        EXPECT_EQ(corvid::add_saturating(c.a, c.b), c.sum);
        // The swapped order must give the same sum, whichever operand the range check looks at.
        EXPECT_EQ(corvid::add_saturating(c.b, c.a), c.sum);
    }
}
