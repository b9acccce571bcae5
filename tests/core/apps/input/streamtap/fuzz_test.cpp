// Bounded seeded fuzzing of the recorder's datagram handling, in a network
// namespace of the test's own. The coverage-guided fuzzer runs the same check
// by hand (README).
#include "datagram_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

#include <gtest/gtest.h>

TEST(RecorderFuzz, Datagrams)
{
    EXPECT_EQ(vxfuzz::runBounded("recorder datagrams", 20000, 60, streamtap_fuzz::datagramSeeds(),
                                 streamtap_fuzz::datagramTokens(), streamtap_fuzz::checkDatagrams, 64 * 1024),
              "");
}
