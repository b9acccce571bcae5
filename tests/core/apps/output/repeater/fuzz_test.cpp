// Bounded seeded fuzzing of the player's readers of outside input: the
// cuelist files and the cue files. Runs in every build; the coverage-guided
// fuzzers run the same checks by hand (README).
#include "cue_loader_fuzz_target.h"
#include "cuelist_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

#include <gtest/gtest.h>

TEST(PlayerFuzz, CuelistFiles)
{
    framecast_fuzz::quietLogger();
    EXPECT_EQ(vxfuzz::runBounded("cuelist files", 20000, 40, framecast_fuzz::cuelistSeeds(),
                                 framecast_fuzz::cuelistTokens(), framecast_fuzz::checkCuelist),
              "");
}

TEST(PlayerFuzz, CueFiles)
{
    framecast_fuzz::quietLogger();
    EXPECT_EQ(vxfuzz::runBounded("cue files", 10000, 40, framecast_fuzz::cueSeeds(), framecast_fuzz::cueTokens(),
                                 framecast_fuzz::checkCue, 64 * 1024),
              "");
}
