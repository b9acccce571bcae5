// The pauses of a service that dies: the first loss and a loss long after the
// last start wait the shortest pause; each quick death doubles it, up to the
// bound; a failed start waits longer too.

#include "bus/service_keeper.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using vx::bus::RestartPauses;

namespace {

struct Step {
    char what;                        // 'L' lost, 'S' started, 'F' start failed
    std::chrono::seconds at;          // since the case began
    std::chrono::milliseconds pause;  // expected after L and F
    int attempt;                      // expected after L and F
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

TEST(RestartPauses, GrowOnQuickDeathsAndStartOverOnceTheServiceRanLongEnough) {
    const std::vector<Case> cases = {
        {"first loss", {{'L', 0s, 1000ms, 1}}},
        {"quick deaths double",
         {{'L', 0s, 1000ms, 1}, {'S', 1s, {}, 0}, {'L', 2s, 2000ms, 2}, {'S', 4s, {}, 0}, {'L', 5s, 4000ms, 3},
          {'S', 9s, {}, 0}, {'L', 10s, 8000ms, 4}}},
        {"bounded",
         {{'L', 0s, 1000ms, 1}, {'S', 1s, {}, 0}, {'L', 1s, 2000ms, 2}, {'S', 3s, {}, 0}, {'L', 3s, 4000ms, 3},
          {'S', 7s, {}, 0}, {'L', 7s, 8000ms, 4}, {'S', 15s, {}, 0}, {'L', 15s, 16000ms, 5}, {'S', 31s, {}, 0},
          {'L', 31s, 32000ms, 6}, {'S', 63s, {}, 0}, {'L', 63s, 60000ms, 7}, {'S', 123s, {}, 0},
          {'L', 123s, 60000ms, 8}}},
        {"ran long enough", {{'L', 0s, 1000ms, 1}, {'S', 1s, {}, 0}, {'L', 2s, 2000ms, 2}, {'S', 4s, {}, 0},
                             {'L', 34s, 1000ms, 1}}},
        {"failed start", {{'L', 0s, 1000ms, 1}, {'S', 1s, {}, 0}, {'F', 1s, 2000ms, 2}, {'S', 3s, {}, 0},
                          {'F', 3s, 4000ms, 3}}},
    };
    for (const Case &c : cases) {
        RestartPauses p;
        const auto t0 = RestartPauses::Clock::time_point{} + 1000h;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            if (s.what == 'S') {
                p.started(t0 + s.at);
                continue;
            }
            const auto pause = s.what == 'L' ? p.lost(t0 + s.at) : p.failed();
            EXPECT_EQ(pause.count(), s.pause.count()) << c.name << ", step " << i;
            EXPECT_EQ(p.attempt(), s.attempt) << c.name << ", step " << i;
        }
    }
}

} // namespace
