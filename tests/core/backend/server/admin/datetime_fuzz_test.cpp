// Bounded seeded fuzzing of date and zone parsing; the coverage-guided fuzzer
// runs the same check by hand (README).
#include "datetime_fuzz_target.h"

#include <gtest/gtest.h>

TEST(DateTimeFuzz, TextsAndZones) {
    EXPECT_EQ(vxfuzz::runBounded("date and zone texts", 20000, 40, vx::fuzz::dateSeeds(), vx::fuzz::dateTokens(),
                                 vx::fuzz::checkDate, 4096),
              "");
}
