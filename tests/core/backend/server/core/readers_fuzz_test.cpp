// Bounded seeded fuzzing of the server's readers of bodies and state files:
// multipart bodies under every segmentation, and the configuration, zone and
// node files. The coverage-guided fuzzers run the same checks by hand (README).
#include "multipart_fuzz_target.h"
#include "state_files_fuzz_target.h"

#include <gtest/gtest.h>

TEST(ReadersFuzz, MultipartBodies) {
    EXPECT_EQ(vxfuzz::runBounded("multipart bodies", 3000, 40, vx::fuzz::multipartBodySeeds(),
                                 vx::fuzz::multipartBodyTokens(), vx::fuzz::checkMultipart, 16 * 1024),
              "");
}

TEST(ReadersFuzz, StateFiles) {
    EXPECT_EQ(vxfuzz::runBounded("state files", 3000, 40, vx::fuzz::stateFileSeeds(), vx::fuzz::stateFileTokens(),
                                 vx::fuzz::checkStateFiles, 16 * 1024),
              "");
}
