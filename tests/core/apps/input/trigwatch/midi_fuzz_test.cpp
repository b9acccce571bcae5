// Bounded seeded fuzzing of the MIDI reader; the coverage-guided fuzzer runs
// the same check by hand (README).
#include "midi_fuzz_target.h"

#include <fuzz/fuzz_driver.h>

#include <gtest/gtest.h>

TEST(MidiFuzz, Reads)
{
    const std::vector<std::string> tokens = {"\x03\x90", "\x03\xb0", std::string("\x02\x00", 2), "\x7f", "\xf8",
                                             "\xff", "\x03"};
    EXPECT_EQ(vxfuzz::runBounded("midi reads", 50000, 30, trigwatch_fuzz::midiSeeds(), tokens,
                                 trigwatch_fuzz::checkMidi, 4096),
              "");
}
