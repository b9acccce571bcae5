// Bounded seeded fuzzing of the archive walk against GNU tar's listing; the
// coverage-guided fuzzer runs the same check by hand (README).
#include "archive_fuzz_target.h"

#include <gtest/gtest.h>

TEST(ArchiveFuzz, WalkAgreesWithTar) {
    EXPECT_EQ(vxfuzz::runBounded("archive walk", 1500, 60, vx::fuzz::archiveSeeds(), vx::fuzz::archiveTokens(),
                                 vx::fuzz::checkArchive, 64 * 1024),
              "");
}
