// Bounded fuzzing of the start-up repair of takes: seeded mutations, run in every tree.
#include "take_repair_fuzz_target.h"

#include <gtest/gtest.h>

TEST(TakeRepairFuzz, MarkersTakesAndNotes)
{
    EXPECT_EQ(vxfuzz::runBounded("take repair", 3000, 60, take_repair_fuzz::seeds(), take_repair_fuzz::tokens(),
                                 take_repair_fuzz::check, 64 * 1024),
              "");
}
