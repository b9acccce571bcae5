// Bounded seeded fuzzing of the network records; the coverage-guided fuzzer
// runs the same check by hand (README).
#include "network_fuzz_target.h"

#include <gtest/gtest.h>

TEST(NetworkRecordFuzz, AcceptedRecordsGiveFilesOfThePostedValues) {
    EXPECT_EQ(vxfuzz::runBounded("network records", 20000, 40, vx::fuzz::networkSeeds(), vx::fuzz::networkTokens(),
                                 vx::fuzz::checkNetworkRecord, 4096),
              "");
}
