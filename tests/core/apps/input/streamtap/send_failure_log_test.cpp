// Which failed sends the recorder writes into the log: one line per destination
// and error per period, however long the outage.

#include "SendFailureLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Feeds sequences of failed sends with made-up times to the log filter and checks which of them
// may be logged. Times are plain nanosecond counts, this constant being one second, so no case has
// to wait for a clock. The filter remembers earlier sends, so the order within a case matters.
constexpr std::int64_t s = 1000000000;

struct Send {
    const char *ip;
    int err;
    std::int64_t at;
    bool logged;
};

struct Case {
    const char *name;
    std::vector<Send> sends;
};

TEST(SendFailureLog, OneLinePerDestinationAndErrorPerPeriod) {
    const Case cases[] = {
        {"repeats within the period are left out, the next period logs again",
         {{"10.0.0.2", ENETUNREACH, 0, true},
          {"10.0.0.2", ENETUNREACH, 1 * s, false},
          {"10.0.0.2", ENETUNREACH, 9 * s, false},
          {"10.0.0.2", ENETUNREACH, 10 * s, true},
          {"10.0.0.2", ENETUNREACH, 11 * s, false}}},
        {"each destination and each error has its own line",
         {{"10.0.0.2", ENETUNREACH, 0, true},
          {"10.0.0.3", ENETUNREACH, 0, true},
          {"10.0.0.2", EHOSTUNREACH, 0, true},
          {"10.0.0.3", ENETUNREACH, 1 * s, false},
          {"10.0.0.2", EHOSTUNREACH, 1 * s, false}}},
        {"destinations beyond the followed ones share one line",
         {{"10.0.0.1", EPERM, 0, true},
          {"10.0.0.2", EPERM, 0, true},
          {"10.0.0.3", EPERM, 0, true},
          {"10.0.0.4", EPERM, 0, true},
          {"10.0.0.5", EPERM, 0, false},
          {"10.0.0.4", EPERM, 1 * s, false},
          {"10.0.0.3", EPERM, 1 * s, false}}},
        {"a destination quiet for a period gives its place",
         {{"10.0.0.1", EPERM, 0, true},
          {"10.0.0.2", EPERM, 0, true},
          {"10.0.0.3", EPERM, 0, true},
          {"10.0.0.1", EPERM, 10 * s, true},
          {"10.0.0.2", EPERM, 10 * s, true},
          {"10.0.0.4", EPERM, 12 * s, true},
          {"10.0.0.4", EPERM, 13 * s, false},
          {"10.0.0.5", EPERM, 13 * s, true},
          {"10.0.0.6", EPERM, 13 * s, false}}},
    };
    // Each case gets its own filter, so nothing remembered from one reaches the next.
    for (const Case &c : cases) {
        // Three destinations followed, a period of 10 s.
        SendFailureLog log(3, 10 * s);
        for (std::size_t i = 0; i < c.sends.size(); ++i) {
            const Send &send = c.sends[i];
            EXPECT_EQ(log.may_log(send.ip, 6454, send.err, send.at), send.logged) << c.name << ", send " << i;
        }
    }
}

} // namespace
